#pragma once
// A program under test: started (optionally inside a network namespace, with its
// own system-bus address), its stdin on a pipe, its stdout and stderr read line
// by line on threads of their own so it never blocks on a full pipe, and stopped
// by its pid.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::e2e {

using namespace std::chrono_literals;
using Timeout = std::chrono::milliseconds;
using LineMatch = std::function<bool(const std::string&)>;

class Program {
public:
    struct Spec {
        std::string label;              // names the program in failure messages
        std::vector<std::string> argv;  // argv[0] is the executable's path
        std::string netns;              // empty: this namespace
        std::string systemBus;          // DBUS_SYSTEM_BUS_ADDRESS; empty: unset
    };
    enum class Channel { out, err };

    explicit Program(Spec spec);
    // Stops it (SIGTERM, then SIGKILL after 10 s) unless it has ended.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& label() const { return spec_.label; }

    // The first line after the channel's cursor that matches, waiting up to the
    // timeout; the cursor moves past it. Absent when none came in time.
    std::optional<std::string> next(Channel channel, const LineMatch& match, Timeout timeout);
    std::optional<std::string> nextLine(const LineMatch& match, Timeout timeout) {
        return next(Channel::out, match, timeout);
    }
    // The cursor of a channel: saving and restoring it lets a test look for
    // several lines in any order.
    std::size_t cursor(Channel channel = Channel::out) const;
    void seek(std::size_t position, Channel channel = Channel::out);
    // Every line so far.
    std::vector<std::string> lines(Channel channel = Channel::out) const;

    // Writes the line and a newline to its stdin.
    void type(std::string_view line);

    // Sends the signal and waits for the exit (SIGKILL after 10 s). The exit
    // status, or 128 + the signal that killed it. Later calls return the same.
    int stop(int signal);
    // Waits for the exit without signalling; absent if it still runs after the timeout.
    std::optional<int> wait(Timeout timeout);

    // The last lines of both channels, for failure messages.
    std::string transcript(std::size_t lastLines = 60) const;

private:
    struct Stream {
        std::vector<std::string> lines;
        std::size_t cursor = 0;
        bool ended = false;
    };
    void readLoop(int fd, Stream& stream);
    Stream& stream(Channel channel) { return channel == Channel::out ? out_ : err_; }
    const Stream& stream(Channel channel) const { return channel == Channel::out ? out_ : err_; }

    Spec spec_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    int stdin_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
    std::thread outReader_;
    std::thread errReader_;
};

// The environment variable's value; empty when it is not set.
std::string env(const char* name);
// A SOCK_SEQPACKET listener accepts connections at this path (the camera bus is up).
bool connectable(const std::string& socketPath);

// Runs a command to its end (for `ip`); its exit status.
int run(const std::vector<std::string>& argv);

// orvane-link's stdout: one JSON object per line.
std::optional<nlohmann::json> parseEvent(const std::string& line);
// A line that is the event of this kind, passing the check when one is given.
LineMatch event(std::string kind, std::function<bool(const nlohmann::json&)> check = {});
// A line that is a state event with exactly this text.
LineMatch stateLine(std::string text);
// A line that equals the text, or starts with it.
LineMatch lineIs(std::string text);
LineMatch lineStartsWith(std::string prefix);

// orvane-camera-view's frame lines (--each --read-counter): from the first readable
// counter on (before it: the colour bars, or frames of an earlier size), every frame at
// the size ("WxH") with a counter above the one before, at least `minimum` of them.
// Failures are GoogleTest failures of the calling test.
void expectIncreasingCounters(const std::vector<std::string>& viewerLines, const std::string& size, int minimum = 30);

}  // namespace orvane::e2e

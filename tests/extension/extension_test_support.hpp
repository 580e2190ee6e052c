#pragma once
// What the extension's tests share: a temporary directory, a child process with its
// output read line by line, the colour-bar check, and a camera client that keeps what
// each frame showed (not the frame itself, which goes back to the extension at once).

#include "camera-extension/device_source.hpp"
#include "platform/cmio/bus_client.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::extensiontest {

using namespace std::chrono_literals;
namespace protocol = cmio::protocol;

// A fresh directory under /tmp, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A program run with extra environment, its stdout and stderr collected as lines.
// Stopped by its pid (SIGTERM, then SIGKILL) when destroyed.
class ChildProcess {
public:
    // environment: variables set (or replaced); unset: variables the child does not get.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment,
                 std::vector<std::string> unset = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (or 128 + signal) once it ended within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    int stop(int signal = SIGTERM);
    std::vector<std::string> out() const;
    std::vector<std::string> err() const;
    // Waits until a line of stdout satisfies match; the line.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);
    std::string transcript() const;

private:
    void read(int fd, std::vector<std::string>& lines);
    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_, err_;
    int openStreams_ = 2;  // readers that have not seen the end yet
    std::thread outReader_, errReader_;
};

// The expected colour of column x of a bar frame width pixels wide, moved by offset.
extension::BarColor barColor(int x, int width, std::uint64_t offset);
// The offset a painted row shows, or absent when it is not a row of colour bars.
std::optional<int> barOffset(const std::uint8_t* row, int width);

// The real orvanecam-extension in a private runtime directory: started for each test,
// stopped by its pid afterwards.
class ExtensionProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts an instance with this runtime directory; waits until it answers on the bus.
    std::unique_ptr<ChildProcess> launch(bool waitUntilServing = true);
    std::map<std::string, std::string> environment() const { return {{"XDG_RUNTIME_DIR", runtimeDir.string()}}; }
    // What the extension itself is started with: environment(), and more in a fixture
    // that lets it reach a PipeWire.
    virtual std::map<std::string, std::string> extensionEnvironment() const { return environment(); }

public:
    static std::vector<std::string> foreignVariables();

protected:
    TempDir dir;
    std::filesystem::path runtimeDir;
    std::filesystem::path socketPath;
    std::unique_ptr<ChildProcess> extension;
};

// What a camera client saw of one frame.
struct SeenFrame {
    int width = 0;
    int height = 0;
    std::uint32_t pixelFormat = 0;
    std::optional<std::uint64_t> sequence;
    std::uint64_t hostTimeNs = 0;
    ino_t inode = 0;
    std::vector<std::vector<std::uint8_t>> rows;  // first, middle and last row, 4 × width bytes each
    bool isBars() const;
    std::optional<int> offset() const;  // of the colour bars, when every sampled row agrees
};
SeenFrame describe(const cm::SampleBuffer& sample, std::optional<std::uint64_t> sequence, std::uint64_t hostTimeNs);

// A camera client on the bus that starts the source stream of the device "Orvane".
class CameraClient {
public:
    explicit CameraClient(const std::filesystem::path& socketPath);
    ~CameraClient();
    cmio::dal::BusClient& bus() { return bus_; }
    cmio::ObjectID device() const { return device_; }
    cmio::ObjectID sourceStream() const { return source_; }
    cmio::ObjectID sinkStream() const { return sink_; }
    // Finds the device and its streams (by direction); false when missing.
    bool find();
    cmio::Status start();
    cmio::Status stop();
    std::vector<SeenFrame> frames() const;
    std::size_t count() const;
    void clear();
    // Waits until at least n frames arrived in all; they are returned.
    std::vector<SeenFrame> waitForFrames(std::size_t n, std::chrono::milliseconds timeout = 5s);
    // Waits until pred holds for the frames so far.
    bool waitUntil(const std::function<bool(const std::vector<SeenFrame>&)>& pred, std::chrono::milliseconds timeout = 5s);
    // The stream's active format index and frame duration as the bus reads them.
    std::optional<int> activeFormatIndex(cmio::ObjectID stream);
    std::optional<cm::MediaTime> frameDuration(cmio::ObjectID stream);
    // Active format indices announced by property notifications, per stream.
    std::vector<int> announcedIndices(cmio::ObjectID stream) const;

private:
    cmio::dal::BusClient bus_;
    cmio::ObjectID device_ = 0, source_ = 0, sink_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenFrame> frames_;
    std::map<cmio::ObjectID, std::vector<int>> announced_;
};

cmio::dal::BusClientOptions busOptions(const std::filesystem::path& socketPath, protocol::PeerRole role,
                                       std::string name);

// Waits until done() holds (polling), at most timeout.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);

ino_t inodeOf(int fd);

}  // namespace orvane::extensiontest

/*
 * Runs the programs under test as child processes and matches what they print against what a test
 * expects. The constructor forks with three pipes, and two reader threads split stdout and stderr
 * into lines under one mutex. next() scans those lines from a per-channel cursor and sleeps on a
 * condition variable until more arrive. Exits are collected by polling, and the status is kept so
 * that a pid is reaped once. The free functions build matchers for next(), run short commands,
 * probe the camera bus socket and check frame counters.
 */
#include "e2e_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvane::e2e {

namespace {

// execve does no PATH search, so the full path has to be found here.
std::string ipPath() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    throw std::runtime_error("no ip command (iproute2)");
}

// The pointers reach into the given strings, which must stay alive and unchanged until execve. The
// closing null ends the list, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Polls every 20 ms and checks at least once, even with a zero timeout. Absent means still running
// and -1 that waitpid failed. A program killed by SIGKILL (9) gives 128 + 9 = 137.
std::optional<int> reap(pid_t pid, Timeout timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

Program::Program(Spec spec) : spec_(std::move(spec)) {
    std::vector<std::string> argv;
    if (!spec_.netns.empty()) argv = {ipPath(), "netns", "exec", spec_.netns};
    argv.insert(argv.end(), spec_.argv.begin(), spec_.argv.end());
    // The programs get only what they need, and the sanitizers' settings of this run.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!spec_.systemBus.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + spec_.systemBus);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    // Built before the fork, because the child must not allocate memory.
    auto argp = pointers(argv);
    auto envp = pointers(env);

    // Close-on-exec keeps these ends out of other programs started meanwhile, where a stray write
    // end would delay end-of-file. The dup2 copies in the child lose the flag and survive the
    // exec.
    std::array<int, 2> in{}, out{}, err{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::system_category(), "pipe2");
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
        // If the parent died before prctl took effect, its death signal would never come; a
        // changed parent pid shows that.
        if (::getppid() != parent) ::_exit(127);
        // Whatever started this test, the program gets the signals' defaults.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &dfl, nullptr);
        ::sigaction(SIGTERM, &dfl, nullptr);
        // A blocked-signal mask survives execve, and a blocked SIGTERM would make stop() wait out
        // its 10 s and use SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    // Each reader thread owns its descriptor and closes it when the loop ends.
    outReader_ = std::thread([this, fd = out[0]] { readLoop(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { readLoop(fd, err_); });
}

Program::~Program() {
    // The program has to end before the joins, since the readers run until its pipes reach
    // end-of-file.
    stop(SIGTERM);
    if (stdin_ >= 0) ::close(stdin_);
    outReader_.join();
    errReader_.join();
}

void Program::readLoop(int fd, Stream& stream) {
    std::string partial;
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            // Output that ends without a newline still counts as a line.
            if (!partial.empty()) stream.lines.push_back(partial);
            stream.ended = true;
            changed_.notify_all();
            break;
        }
        partial.append(buffer.data(), static_cast<std::size_t>(n));
        // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for
        // the next read.
        for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
            stream.lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
}

std::optional<std::string> Program::next(Channel channel, const LineMatch& match, Timeout timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    auto& s = stream(channel);
    for (;;) {
        while (s.cursor < s.lines.size()) {
            const auto& line = s.lines[s.cursor++];
            // The matcher runs with mutex_ held, so it must not call back into this Program. Lines
            // that don't match are passed over for good unless seek() goes back.
            if (match(line)) return line;
        }
        // After end-of-file nothing more can come, so the rest of the timeout is not waited out.
        if (s.ended) return std::nullopt;
        // Lines that arrived just as the time ran out are still scanned. With a zero timeout this
        // searches only what has already been read.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && s.cursor == s.lines.size()) {
            return std::nullopt;
        }
    }
}

std::size_t Program::cursor(Channel channel) const {
    std::lock_guard lock(mutex_);
    return stream(channel).cursor;
}

void Program::seek(std::size_t position, Channel channel) {
    std::lock_guard lock(mutex_);
    // The position is a line index from cursor() or lines().size(); lines are only appended, so a
    // saved one stays valid.
    stream(channel).cursor = position;
}

std::vector<std::string> Program::lines(Channel channel) const {
    std::lock_guard lock(mutex_);
    return stream(channel).lines;
}

void Program::type(std::string_view line) {
    std::string text(line);
    text += '\n';
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::system_error(errno, std::system_category(), "write to " + spec_.label);
    }
}

int Program::stop(int signal) {
    // A reaped pid may be reused by the system, so it is never signalled again.
    if (exitStatus_) return *exitStatus_;
    ::kill(pid_, signal);
    auto status = reap(pid_, 10s);
    if (!status) {
        ::kill(pid_, SIGKILL);
        status = reap(pid_, 10s);
    }
    exitStatus_ = status.value_or(-1);
    return *exitStatus_;
}

std::optional<int> Program::wait(Timeout timeout) {
    // A timeout stores nothing, so a later stop() still signals the program.
    if (!exitStatus_) exitStatus_ = reap(pid_, timeout);
    return exitStatus_;
}

std::string Program::transcript(std::size_t lastLines) const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto* s : {&out_, &err_}) {
        text += "--- " + spec_.label + (s == &out_ ? " stdout" : " stderr") + " (last lines)\n";
        // Avoids unsigned wrap-around when there are fewer lines than asked for: 50 lines with 20
        // wanted start at 30, 5 lines start at 0.
        const auto first = s->lines.size() > lastLines ? s->lines.size() - lastLines : 0;
        for (auto i = first; i < s->lines.size(); ++i) text += s->lines[i] + "\n";
    }
    return text;
}

int run(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    if (!args.empty() && args[0] == "ip") args[0] = ipPath();
    auto argp = pointers(args);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (pid == 0) {
        char* noEnv[] = {nullptr};
        ::execve(argp[0], argp.data(), noEnv);
        ::_exit(127);
    }
    // 127 also stands for a failed exec, and -1 for a command still running after 30 s.
    return reap(pid, 30s).value_or(-1);
}

std::optional<nlohmann::json> parseEvent(const std::string& line) {
    auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Text that isn't JSON parses to a discarded value, which is not an object, so it is turned
    // away here without an exception.
    if (!json.is_object() || !json.contains("event") || !json["event"].is_string()) return std::nullopt;
    return json;
}

LineMatch event(std::string kind, std::function<bool(const nlohmann::json&)> check) {
    return [kind = std::move(kind), check = std::move(check)](const std::string& line) {
        const auto json = parseEvent(line);
        return json && (*json)["event"] == kind && (!check || check(*json));
    };
}

LineMatch stateLine(std::string text) {
    return event("state", [text = std::move(text)](const nlohmann::json& e) { return e.value("line", "") == text; });
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool connectable(const std::string& socketPath) {
    // The socket type must match the listener's, or connect fails even though the path exists.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep the path null-terminated.
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

LineMatch lineIs(std::string text) {
    return [text = std::move(text)](const std::string& line) { return line == text; };
}

LineMatch lineStartsWith(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& line) { return line.starts_with(prefix); };
}

void expectIncreasingCounters(const std::vector<std::string>& viewerLines, const std::string& size, int minimum) {
    std::optional<int> last;
    int readable = 0;
    for (const auto& line : viewerLines) {
        const auto e = parseEvent(line);
        if (!e || e->value("event", "") != "frame") continue;
        const nlohmann::json counter = (*e)["counter"];
        // Unreadable frames are skipped only until the first counter; after that a null one fails
        // the check below.
        if (!last && counter.is_null()) continue;
        const std::string frame = "frame " + std::to_string(e->value("n", 0));
        EXPECT_EQ(std::to_string(e->value("width", 0)) + "x" + std::to_string(e->value("height", 0)), size) << frame;
        ASSERT_TRUE(counter.is_number()) << frame << ": a damaged picture after a clean one";
        if (last) {
            // Gaps are fine but repeats are not: 7, 9 passes and 7, 7 fails.
            EXPECT_GT(counter.get<int>(), *last) << frame;
        }
        last = counter.get<int>();
        ++readable;
    }
    // Without this, a run with no readable frame would pass. With 45 frames and the default
    // minimum of 30, up to 15 may be skipped at the start.
    EXPECT_GE(readable, minimum);
}

}  // namespace orvane::e2e

/*
 * Runs the extension as a real child process and watches it from two sides: its output pipes and
 * its camera bus socket. A fixture spawns it with a private runtime directory and polls the socket
 * until a connection succeeds; a camera client then looks up device and streams, starts the source
 * and reduces each sample to a few copied pixel rows. Those rows are compared with computed colour
 * bars to recover how far the pattern has moved. Reader threads and bus handlers append to vectors
 * under a mutex and signal a condition variable, on which the waiting calls sleep.
 */
#include "extension_test_support.hpp"

#include "platform/cmio/socket.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace orvane::extensiontest {

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array. On failure
    // path_ stays empty, which SetUp() checks.
    char pattern[] = "/tmp/orvane-ext-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) path_ = made;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// ---- child process --------------------------------------------------------------------------

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment,
                           std::vector<std::string> unset) {
    // Close-on-exec keeps these descriptors out of spawned programs; the dup2 copies made as 1 and
    // 2 lose the flag and are all the child gets. A stray write end in another child would hold
    // back the end of file the readers wait for.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        // No reader starts on this path, so none may count as open. pid_ stays -1, and wait()
        // answers -1 at once.
        openStreams_ = 0;
        return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        const auto name = entry.substr(0, eq == std::string::npos ? entry.size() : eq);
        // Names that are about to be set are dropped here as well, so the child never sees an
        // inherited value beside its replacement.
        if (environment.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
        env.push_back(entry);
    }
    for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
    // These arrays only point into env and argv, so neither may be changed or go away before
    // posix_spawn returns. Both lists must end in a null pointer.
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A fresh signal mask and dispositions: the test's threads may block signals.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // args[0] is used as a path, with no search through PATH. If the spawn fails the readers still
    // start, and see the end as soon as the write ends close below.
    if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Started only after the parent closed its write ends, since a read returns 0 only when no
    // writer is left. Each thread owns its descriptor and read() closes it.
    outReader_ = std::thread([this, fd = outPipe[0]] { read(fd, out_); });
    errReader_ = std::thread([this, fd = errPipe[0]] { read(fd, err_); });
}

ChildProcess::~ChildProcess() {
    // The child must end before the joins, because the readers return only once the pipes are
    // closed at the far end.
    stop();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::read(int fd, std::vector<std::string>& lines) {
    // Holds the start of a line whose end has not arrived. Reading "ab\ncd" stores "ab" and keeps
    // "cd" for the next chunk.
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buffer, std::size_t(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(mutex_);
                lines.push_back(partial.substr(0, nl));
            }
            changed_.notify_all();
            partial.erase(0, nl + 1);
        }
    }
    {
        // A last line without a newline is still stored, and under the same lock as the count, so
        // whoever sees openStreams_ at 0 also sees every line.
        std::lock_guard lock(mutex_);
        if (!partial.empty()) lines.push_back(partial);
        --openStreams_;
    }
    changed_.notify_all();
    ::close(fd);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // waitpid can report a child only once, so the result is kept for later calls. status_ is used
    // without mutex_: wait() and stop() belong on one thread.
    if (status_) return status_;
    if (pid_ <= 0) return status_ = -1;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // exit(3) gives 3; an end by SIGTERM, signal 15, gives 128 + 15 = 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Its last lines are read before anyone looks at them.
            std::unique_lock lock(mutex_);
            // Bounded, because a process the child left behind could still hold the pipes open.
            changed_.wait_for(lock, 2s, [&] { return openStreams_ == 0; });
            return status_;
        }
        if (r < 0) return status_ = -1;
        // Checked after waitpid, so a timeout of 0 still polls once; launch() relies on that.
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

int ChildProcess::stop(int signal) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    if (auto s = wait(5s)) return *s;
    ::kill(pid_, SIGKILL);
    return wait(5s).value_or(-1);
}

std::vector<std::string> ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::vector<std::string> ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Every wake-up scans out_ from the start, so a line that came before the call counts too.
    // match runs with mutex_ held and must not call back into this object.
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : out_)
            if (match(line)) return found = line, true;
        return false;
    });
    return found;
}

std::string ChildProcess::transcript() const {
    std::lock_guard lock(mutex_);
    std::string text = "stdout:\n";
    for (const auto& l : out_) text += "  " + l + "\n";
    text += "stderr:\n";
    for (const auto& l : err_) text += "  " + l + "\n";
    return text;
}

// ---- the extension process ------------------------------------------------------------------

void ExtensionProcessTest::SetUp() {
    // A failed assertion leaves SetUp() with extension still null, which TearDown() accepts.
    ASSERT_FALSE(dir.path().empty());
    runtimeDir = dir.path() / "runtime";
    std::filesystem::create_directory(runtimeDir);
    std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
    socketPath = runtimeDir / "orvanecam" / "camera-bus.sock";
    extension = launch();
    ASSERT_TRUE(extension);
}

void ExtensionProcessTest::TearDown() {
    if (!extension) return;
    // No handler of its own: SIGTERM ends it, as systemd stops it.
    EXPECT_EQ(extension->stop(SIGTERM), 128 + SIGTERM) << extension->transcript();
}

std::vector<std::string> ExtensionProcessTest::foreignVariables() {
    // What would tie the child to a service manager around the test, or to the shared
    // PipeWire of the test run (these tests are about the camera bus; the PipeWire
    // publisher inside finds no PipeWire in the private runtime directory and waits).
    return {"NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"};
}

std::unique_ptr<ChildProcess> ExtensionProcessTest::launch(bool waitUntilServing) {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANECAM_EXTENSION_BIN},
                                                extensionEnvironment(), foreignVariables());
    if (!waitUntilServing) return child;
    // The poll also stops when the child has ended, so an early crash does not use up the whole
    // timeout. The optional is tested, not the status in it, so an exit with 0 counts as ended as
    // well.
    const bool serving = eventually([&] {
        if (child->wait(0ms)) return true;
        auto connected = cmio::bus::connectToBus(socketPath);
        return std::holds_alternative<cv::UniqueFd>(connected);
    });
    // Tells the two reasons for stopping apart: a child that ended is a failure even though the
    // poll returned true.
    if (!serving || child->wait(0ms)) {
        ADD_FAILURE() << "the extension does not serve\n" << child->transcript();
        return nullptr;
    }
    return child;
}

// ---- colour bars ----------------------------------------------------------------------------

extension::BarColor barColor(int x, int width, std::uint64_t offset) {
    // Below 8 pixels a bar would be 0 wide, and the division below would fail.
    const std::uint64_t barWidth = width < 8 ? 1 : std::uint64_t(width) / 8;
    // With width 80 a bar is 10 wide: offset 23 and x 57 give 80 / 10 = 8, which wraps to colour
    // 0. width must be positive and x not negative.
    return extension::colorBarTable[((offset % std::uint64_t(width) + std::uint64_t(x)) / barWidth) % 8];
}

namespace {

bool rowIsBars(const std::uint8_t* row, int width, std::uint64_t offset) {
    for (int x = 0; x < width; ++x) {
        const auto c = barColor(x, width, offset);
        // Pixels are four bytes in the order blue, green, red, alpha, and alpha must be 255.
        const std::uint8_t* p = row + 4 * std::size_t(x);
        if (p[0] != c.blue || p[1] != c.green || p[2] != c.red || p[3] != 255) return false;
    }
    return true;
}

std::optional<int> colorIndex(const std::uint8_t* p) {
    for (std::size_t i = 0; i < extension::colorBarTable.size(); ++i) {
        const auto& c = extension::colorBarTable[i];
        if (p[0] == c.blue && p[1] == c.green && p[2] == c.red && p[3] == 255) return int(i);
    }
    return std::nullopt;
}

}  // namespace

// Works out candidates from the first pixel's colour and the first colour change, then accepts one
// only if the whole row matches it.
std::optional<int> barOffset(const std::uint8_t* row, int width) {
    if (width <= 0) return std::nullopt;
    auto first = colorIndex(row);
    if (!first) return std::nullopt;
    const int barWidth = width < 8 ? 1 : width / 8;
    // The first change of colour lies where offset + x reaches a bar boundary.
    int change = 0;
    while (change < width && std::memcmp(row + 4 * std::size_t(change), row, 4) == 0) ++change;
    // Width 80, offset 23: the colour changes at x = 7, so the remainder is 10 - 7 = 3. The outer
    // modulo turns a change after exactly one full bar into 0.
    const int remainder = change < width ? (barWidth - change % barWidth) % barWidth : 0;
    // Continuing the example, first colour 2 gives 2 * 10 + 3 = 23. Steps of 8 bars keep the first
    // colour, which matters when width is not a multiple of 8 and more than 8 bars fit.
    for (int bars = *first; bars * barWidth < width + barWidth; bars += 8) {
        const int offset = bars * barWidth + remainder;
        if (offset < width && rowIsBars(row, width, std::uint64_t(offset))) return offset;
    }
    return std::nullopt;
}

bool SeenFrame::isBars() const { return offset().has_value(); }

std::optional<int> SeenFrame::offset() const {
    if (rows.empty()) return std::nullopt;
    auto first = barOffset(rows[0].data(), width);
    if (!first) return std::nullopt;
    // The middle and last rows must show the first row's offset, so a frame mixing two positions
    // is rejected.
    for (const auto& row : rows)
        if (!rowIsBars(row.data(), width, std::uint64_t(*first))) return std::nullopt;
    return first;
}

SeenFrame describe(const cm::SampleBuffer& sample, std::optional<std::uint64_t> sequence, std::uint64_t hostTimeNs) {
    SeenFrame f;
    const auto& image = sample.imageBuffer();
    f.width = image->width();
    f.height = image->height();
    f.pixelFormat = sample.formatDescription().pixelFormat;
    f.sequence = sequence;
    f.hostTimeNs = hostTimeNs;
    f.inode = inodeOf(image->fd());
    // Without pixel data rows stays empty, and isBars() is then false.
    if (const std::uint8_t* data = image->data()) {
        for (int y : {0, f.height / 2, f.height - 1}) {
            // Rows are found by bytesPerRow, which may include padding, but only 4 × width bytes
            // of each are copied.
            const std::uint8_t* row = data + std::size_t(y) * image->bytesPerRow();
            f.rows.emplace_back(row, row + 4 * std::size_t(f.width));
        }
    }
    return f;
}

// ---- camera client --------------------------------------------------------------------------

cmio::dal::BusClientOptions busOptions(const std::filesystem::path& socketPath, protocol::PeerRole role,
                                       std::string name) {
    cmio::dal::BusClientOptions o;
    o.role = role;
    o.name = std::move(name);
    o.socketPath = socketPath;
    o.deadline = 2000ms;  // sanitizer builds are slow; a test needs answers, not the app's deadline
    return o;
}

CameraClient::CameraClient(const std::filesystem::path& socketPath)
    : bus_(busOptions(socketPath, protocol::PeerRole::cameraClient, "test camera")) {
    bus_.setSampleHandler([this](const cmio::dal::ReceivedSample& s) {
        // source_ is 0 until find() has set it, so find() comes before any frame can be expected.
        if (s.stream != source_) return;
        // The rows are copied before the lock is taken, which keeps waiting tests from being held
        // up by it.
        auto seen = describe(*s.buffer, s.sequence, s.hostTimeNs);
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(seen));
        }
        changed_.notify_all();
    });
    bus_.setPropertiesChangedHandler([this](cmio::ObjectID object, const std::vector<protocol::PropertyValue>& values) {
        std::lock_guard lock(mutex_);
        for (const auto& v : values)
            if (v.selector == cmio::selector::activeFormatIndex)
                if (auto i = cmio::wire::decodeI32(v.data)) announced_[object].push_back(*i);
    });
}

CameraClient::~CameraClient() {
    // bus_ is declared first and so destroyed last, after the mutex and vectors its handlers use.
    // They are detached here while those members still exist.
    bus_.setSampleHandler(nullptr);
    bus_.setPropertiesChangedHandler(nullptr);
}

bool CameraClient::find() {
    Bytes value;
    if (bus_.getProperty(cmio::systemObject, cmio::PropertyAddress{cmio::selector::devices}, value) != cmio::status::ok)
        return false;
    // The ids are decoded into a vector of their own, so value can be reused inside the loop.
    for (auto d : cmio::wire::decodeU32Array(value).value_or(std::vector<std::uint32_t>{})) {
        std::string name;
        if (bus_.getPropertyString(d, cmio::PropertyAddress{cmio::selector::name}, name) != cmio::status::ok ||
            name != "Orvane")
            continue;
        device_ = d;
        if (bus_.getProperty(d, cmio::PropertyAddress{cmio::selector::streams}, value) != cmio::status::ok) return false;
        for (auto s : cmio::wire::decodeU32Array(value).value_or(std::vector<std::uint32_t>{})) {
            Bytes direction;
            if (bus_.getProperty(s, cmio::PropertyAddress{cmio::selector::direction}, direction) != cmio::status::ok)
                continue;
            auto dir = cmio::wire::decodeU32(direction);
            // Direction 1 is taken as the source and 0 as the sink; the first stream of each kind
            // wins.
            if (dir == 1u && !source_) source_ = s;
            if (dir == 0u && !sink_) sink_ = s;
        }
        // The first device with the right name decides; a later one is not tried if a stream is
        // missing.
        return source_ && sink_;
    }
    return false;
}

// Both calls use the ids stored by find(), which must have succeeded before.
cmio::Status CameraClient::start() { return bus_.deviceStartStream(device_, source_); }
cmio::Status CameraClient::stop() { return bus_.deviceStopStream(device_, source_); }

std::vector<SeenFrame> CameraClient::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::size_t CameraClient::count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

void CameraClient::clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

std::vector<SeenFrame> CameraClient::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Counts everything since construction or the last clear(), not just new frames. On a timeout
    // the result is shorter than n, so callers check its size.
    changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    return frames_;
}

bool CameraClient::waitUntil(const std::function<bool(const std::vector<SeenFrame>&)>& pred,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // pred runs with mutex_ held, so it must use the vector it is given and not call frames() or
    // count().
    return changed_.wait_for(lock, timeout, [&] { return pred(frames_); });
}

std::optional<int> CameraClient::activeFormatIndex(cmio::ObjectID stream) {
    Bytes value;
    if (bus_.getProperty(stream, cmio::PropertyAddress{cmio::selector::activeFormatIndex}, value) != cmio::status::ok)
        return std::nullopt;
    return cmio::wire::decodeI32(value);
}

std::optional<cm::MediaTime> CameraClient::frameDuration(cmio::ObjectID stream) {
    Bytes value;
    if (bus_.getProperty(stream, cmio::PropertyAddress{cmio::selector::frameDuration}, value) != cmio::status::ok)
        return std::nullopt;
    return cmio::wire::decodeTime(value);
}

std::vector<int> CameraClient::announcedIndices(cmio::ObjectID stream) const {
    std::lock_guard lock(mutex_);
    auto it = announced_.find(stream);
    return it == announced_.end() ? std::vector<int>{} : it->second;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // done() is tried before the clock is read, so it runs at least once even with a timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

ino_t inodeOf(int fd) {
    // Zeroed first, so a failed fstat yields 0. Different descriptors of one file give the same
    // number, which lets tests recognise a reused buffer.
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
}

}  // namespace orvane::extensiontest

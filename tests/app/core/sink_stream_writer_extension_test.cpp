// The sink writer against the real extension process, started by hand in a private
// runtime directory and stopped by its pid.
#include "app/core/sink_stream_writer.hpp"

#include "platform/cmio/bus_client.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/oslog/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
namespace dal = cmio::dal;

template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One orvanecam-extension process serving the camera bus in runtimeDir.
class ExtensionProcess {
public:
    ExtensionProcess(std::filesystem::path runtimeDir, std::filesystem::path logFile)
        : runtimeDir_(std::move(runtimeDir)), logFile_(std::move(logFile)) {}
    ~ExtensionProcess() { stop(); }

    std::filesystem::path socketPath() const { return runtimeDir_ / "orvanecam" / "camera-bus.sock"; }
    pid_t pid() const { return pid_; }

    // Starts the process and waits until its socket takes connections.
    bool start() {
#ifdef ORVANE_EXTENSION_BINARY
        // Only the runtime directory is the test's; nothing of a service manager or of a
        // running PipeWire reaches the child.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto name = entry.substr(0, entry.find('='));
            if (name == "XDG_RUNTIME_DIR" || name.starts_with("LISTEN_") || name == "NOTIFY_SOCKET" ||
                name.starts_with("PIPEWIRE_"))
                continue;
            env.emplace_back(entry);
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_.string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char binary[] = ORVANE_EXTENSION_BINARY;
        char* argv[] = {binary, nullptr};
        int rc = ::posix_spawn(&pid_, binary, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        return eventually([&] { return connectable() || !alive(); }) && alive();
#else
        return false;
#endif
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Ends it with sig and reaps it.
    void end(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::kill(pid_, SIGCONT);
        int status = 0;
        auto until = std::chrono::steady_clock::now() + 3s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
    }
    void stop() { end(SIGTERM); }

private:
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    bool connectable() const {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socketPath().c_str(), sizeof a.sun_path - 1);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    std::filesystem::path runtimeDir_;
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
};

class WriterAndExtension : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef ORVANE_EXTENSION_BINARY
        GTEST_SKIP() << "orvanecam-extension is not built";
#endif
        char pattern[] = "/tmp/orvane-app-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        extension = std::make_unique<ExtensionProcess>(dir, dir / "extension.log");
        ASSERT_TRUE(extension->start()) << extensionLog();

        dal::BusClientOptions options;
        options.name = "sink writer test";
        options.socketPath = extension->socketPath();
        options.clock = clock;
        bus = std::make_shared<dal::BusClient>(options);
        bus->setScheduledOutputHandler([this](dal::ObjectID, const cmio::ScheduledOutput& output) {
            std::lock_guard lock(mutex);
            consumed.push_back(output.sequenceNumber);
        });
        writer = std::make_unique<SinkStreamWriter>(bus);
    }
    void TearDown() override {
        if (HasFailure() && !dir.empty()) std::cerr << "extension log:\n" << extensionLog();
        writer.reset();
        bus.reset();
        extension.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::string extensionLog() const {
        std::ifstream in(dir / "extension.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The sequence numbers the extension's relay took off the sink queue, in order.
    std::vector<std::uint64_t> consumedSequences() {
        std::lock_guard lock(mutex);
        return consumed;
    }
    void forgetConsumed() {
        std::lock_guard lock(mutex);
        consumed.clear();
    }
    bool consumedBecomes(const std::vector<std::uint64_t>& expected) {
        return eventually([&] { return consumedSequences() == expected; });
    }
    cm::SampleBufferRef frame() {
        auto image = pool->createPixelBuffer();
        return cm::SampleBuffer::make(image, cm::SampleTimingInfo{cm::MediaTime::invalid(),
                                                                  cm::MediaTime::make(pts++, 30),
                                                                  cm::MediaTime::invalid()});
    }
    // Starts the writer, letting the bus client reconnect to a new launch.
    bool startWriter() {
        return eventually([&] {
            clock->advance(1s);
            return writer->start();
        });
    }
    static std::optional<std::uint64_t> sequenceOf(const cm::SampleBufferRef& buffer) {
        return buffer->attachmentValue<std::uint64_t>(cm::keys::sequenceNumber);
    }
    std::size_t writerLines(const std::string& message) {
        std::size_t n = 0;
        for (const auto& r : capture.sink().records()) n += r.category == "SinkWriter" && r.message == message;
        return n;
    }

    oslog::ScopedLogCapture capture;
    std::filesystem::path dir;
    std::unique_ptr<ExtensionProcess> extension;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    std::shared_ptr<dal::BusClient> bus;
    std::unique_ptr<SinkStreamWriter> writer;
    std::shared_ptr<cv::PixelBufferPool> pool = cv::PixelBufferPool::create(1280, 720);
    std::int64_t pts = 0;
    std::mutex mutex;
    std::vector<std::uint64_t> consumed;
};

TEST_F(WriterAndExtension, FindsTheDeviceNamedExactlyOrvaneAndItsDirectionZeroStream) {
    ASSERT_TRUE(writer->start());
    EXPECT_EQ(writerLines("sink stream started \xE2\x80\x94 feeding the Orvane virtual camera"), 1u);

    auto device = findDevice(*bus, "Orvane");
    ASSERT_TRUE(device);
    for (auto other : {"Orvane Virtual Camera", "Orvan", "orvane"}) EXPECT_EQ(findDevice(*bus, other), std::nullopt);

    auto all = streams(*bus, *device);
    ASSERT_EQ(all.size(), 2u);
    auto sink = firstSinkStream(*bus, *device);
    ASSERT_TRUE(sink);
    for (auto stream : all) {
        std::string name;
        ASSERT_EQ(bus->getPropertyString(stream, {cmio::selector::name}, name), cmio::status::ok);
        std::uint32_t direction = 7, used = 0;
        ASSERT_EQ(bus->getPropertyData(stream, {cmio::selector::direction}, 4, used, &direction), cmio::status::ok);
        EXPECT_EQ(name, stream == *sink ? "Orvane.Video.Sink" : "Orvane.Video");
        EXPECT_EQ(direction, stream == *sink ? 0u : 1u) << name;
    }
}

TEST_F(WriterAndExtension, AFullQueueDropsWithoutAGapAndEachStartCountsFromOne) {
    ASSERT_TRUE(writer->start());
    auto sink = firstSinkStream(*bus, *findDevice(*bus, "Orvane"));
    ASSERT_TRUE(sink);
    std::shared_ptr<cm::SimpleQueue> queue;  // a second copy is the writer's queue
    ASSERT_EQ(bus->streamCopyBufferQueue(*sink, nullptr, nullptr, queue), cmio::status::ok);
    EXPECT_EQ(queue->getCapacity(), 8);

    // The extension is held still: eight frames fill its queue, the rest are dropped unnumbered.
    extension->signal(SIGSTOP);
    std::vector<std::optional<std::uint64_t>> numbers;
    for (int i = 0; i < 12; ++i) {
        auto f = frame();
        writer->enqueue(f);
        numbers.push_back(sequenceOf(f));
        EXPECT_LE(queue->getCount(), 8);
    }
    EXPECT_EQ(numbers, (std::vector<std::optional<std::uint64_t>>{1, 2, 3, 4, 5, 6, 7, 8, std::nullopt, std::nullopt,
                                                                   std::nullopt, std::nullopt}));
    extension->signal(SIGCONT);
    EXPECT_TRUE(consumedBecomes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(eventually([&] { return queue->getCount() == 0; }));

    for (int i = 0; i < 3; ++i) writer->enqueue(frame());
    EXPECT_TRUE(consumedBecomes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));  // the drops left no gap

    writer->stop();
    writer->stop();
    EXPECT_EQ(writerLines("sink stream stopped"), 1u);
    forgetConsumed();
    ASSERT_TRUE(writer->start());
    for (int i = 0; i < 2; ++i) writer->enqueue(frame());
    EXPECT_TRUE(consumedBecomes({1, 2}));
    EXPECT_TRUE(writer->isRunning());
}

// The extension dies (killed) or is restarted by its service manager (terminated, then
// launched again): the writer reports the lost stream once, and a start on the new launch
// counts from 1 again.
TEST_F(WriterAndExtension, AnExtensionThatGoesAwayIsALostStreamAndTheNextLaunchIsFedAgain) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "killed" : "restarted");
        capture.sink().clear();
        forgetConsumed();
        ASSERT_TRUE(startWriter());
        auto generation = bus->generation();
        auto f = frame();
        writer->enqueue(f);
        EXPECT_EQ(sequenceOf(f), 1u);
        EXPECT_TRUE(consumedBecomes({1}));

        extension->end(sig);
        EXPECT_TRUE(eventually([&] {
            writer->enqueue(frame());
            return !writer->isRunning();
        }));
        for (int i = 0; i < 3; ++i) writer->enqueue(frame());
        writer->stop();
        EXPECT_EQ(writerLines("sink stream lost"), 1u);
        EXPECT_EQ(writerLines("sink stream stopped"), 0u);

        ASSERT_TRUE(extension->start()) << extensionLog();
        forgetConsumed();
        ASSERT_TRUE(startWriter());
        EXPECT_NE(bus->generation(), generation);
        auto first = frame();
        writer->enqueue(first);
        EXPECT_EQ(sequenceOf(first), 1u);
        EXPECT_TRUE(consumedBecomes({1}));
        writer->stop();
    }
}

}  // namespace
}  // namespace orvane::app

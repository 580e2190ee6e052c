// The real publisher read by pw_stream consumers under the private PipeWire that
// scripts/services.d/20-pipewire.sh starts (pipewire and wireplumber on a bus of their
// own, WirePlumber linking the consumers). Without it (ORVANE_PIPEWIRE_RUNTIME_DIR unset)
// these tests skip, except the one that needs no PipeWire at all.
#include "camera_fixture.hpp"
#include "pixel_check.hpp"
#include "pw_test_consumer.hpp"

#include "platform/cmio/bus_client.hpp"
#include "platform/oslog/logger.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace orvane::pwtest {
namespace {

using pipewire::FrameLayout;
using pipewire::PixelFormat;

// Every test's node has a name of its own: test processes run in parallel on one
// PipeWire, beside the real extension's "orvane-camera".
std::string uniqueNodeName() {
    static std::atomic<int> counter{0};
    return "orvane-camera-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

PixelFormat pixelFormatOf(spa_video_format f) {
    return f == SPA_VIDEO_FORMAT_YUY2 ? PixelFormat::yuy2 : f == SPA_VIDEO_FORMAT_I420 ? PixelFormat::i420 : PixelFormat::bgra;
}

// The frame as a consumer received it holds the test pattern of a width × height
// camera frame placed at fit inside the negotiated size, black around it. Checked at
// the middle of each bar in both halves, and at the bars.
::testing::AssertionResult holdsPattern(const ReceivedFrame& frame, const FrameLayout& layout, int cameraWidth,
                                        int cameraHeight) {
    if (frame.bytes.size() != layout.size)
        return ::testing::AssertionFailure() << "chunk of " << frame.bytes.size() << " bytes, expected " << layout.size;
    if (frame.stride != std::int32_t(layout.stride))
        return ::testing::AssertionFailure() << "stride " << frame.stride << ", expected " << layout.stride;
    const auto fit = pipewire::letterboxFit(cameraWidth, cameraHeight, layout.width, layout.height);
    for (int half = 0; half < 2; ++half) {
        for (int bar = 0; bar < 8; ++bar) {
            const int cx = (2 * bar + 1) * cameraWidth / 16, cy = (2 * half + 1) * cameraHeight / 4;
            const int x = fit.x + cx * fit.width / cameraWidth, y = fit.y + cy * fit.height / cameraHeight;
            auto check = pixelIs(layout, frame.bytes.data(), x, y, patternAt(cx, cy, cameraWidth, cameraHeight), 3);
            if (!check) return check;
        }
    }
    if (fit.y > 0) {
        if (auto top = pixelIs(layout, frame.bytes.data(), layout.width / 2, fit.y / 2, {0, 0, 0}); !top) return top;
    }
    if (fit.x > 0) {
        if (auto left = pixelIs(layout, frame.bytes.data(), fit.x / 2, layout.height / 2, {0, 0, 0}); !left) return left;
    }
    return ::testing::AssertionSuccess();
}

class PipeWirePublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto socket = privatePipeWireSocket();
        if (!socket)
            GTEST_SKIP() << "ORVANE_PIPEWIRE_RUNTIME_DIR is not set: these tests need the private PipeWire of "
                            "scripts/test-services (scripts/services.d/20-pipewire.sh)";
        remote = *socket;
        ASSERT_TRUE(std::filesystem::exists(remote)) << "no PipeWire socket at " << remote;
    }
    void TearDown() override {
        if (!camera) return;
        camera.reset();
        // Stopping the publisher (with the service) takes its node out of PipeWire.
        TestConsumer watcher(remote);
        EXPECT_TRUE(watcher.waitForNodeGone(nodeName)) << "the node outlived its publisher";
    }

    void startCamera() {
        camera = std::make_unique<Camera>();
        pipewire::PipeWirePublisherOptions o;
        o.remote = remote;
        o.nodeName = nodeName;
        o.reconnectInterval = 200ms;
        camera->start(o);
    }

    bool logged(const std::string& line) { return capture.sink().contains(line); }

    // A consumer without a size preference negotiates width × height and gets the
    // camera's frames of that size whole, not letterboxed.
    void expectNextConsumerGetsWholeFrames(int width, int height) {
        TestConsumer next(remote);
        ASSERT_TRUE(next.open(nodeName, ConsumerRequest{{SPA_VIDEO_FORMAT_BGRA}, {}, {}}));
        auto negotiated = next.waitForFormat();
        ASSERT_TRUE(negotiated);
        EXPECT_EQ(negotiated->size.width, std::uint32_t(width));
        EXPECT_EQ(negotiated->size.height, std::uint32_t(height));
        auto frame = next.waitForFrames(3);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(holdsPattern(*frame, FrameLayout::make(PixelFormat::bgra, width, height), width, height));
    }

    std::string remote;
    const std::string nodeName = uniqueNodeName();
    oslog::ScopedLogCapture capture;
    std::unique_ptr<Camera> camera;
};

TEST_F(PipeWirePublisherTest, TheNodeIsAVideoSourceForCameraClientsDescribedByTheDeviceName) {
    startCamera();
    TestConsumer consumer(remote);
    ASSERT_TRUE(consumer.connected());
    auto node = consumer.waitForNode(nodeName);
    ASSERT_TRUE(node) << "no node " << nodeName << " in the registry";
    EXPECT_EQ((*node)["node.name"], nodeName);
    EXPECT_EQ(pipewire::PipeWirePublisherOptions{}.nodeName, "orvane-camera");
    EXPECT_EQ((*node)["media.class"], "Video/Source");
    EXPECT_EQ((*node)["media.role"], "Camera");
    EXPECT_EQ((*node)["node.description"], "Orvane");
    EXPECT_TRUE(camera->publisher->isConnected());
    // Publishing starts nothing: the camera runs only for a consumer.
    EXPECT_EQ(camera->log.count("start"), 0);
}

TEST_F(PipeWirePublisherTest, EachPixelFormatNegotiatesAndCarriesTheCamerasFrames) {
    startCamera();
    TestConsumer consumer(remote);
    ASSERT_TRUE(consumer.waitForNode(nodeName));
    int round = 0;
    for (auto format : {SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_I420}) {
        ++round;
        const auto pixelFormat = pixelFormatOf(format);
        SCOPED_TRACE(std::string(pipewire::pixelFormatName(pixelFormat)));
        ASSERT_TRUE(consumer.open(nodeName, ConsumerRequest{{format}, {}, {}}));
        auto negotiated = consumer.waitForFormat();
        ASSERT_TRUE(negotiated);
        EXPECT_EQ(negotiated->format, format);
        EXPECT_EQ(negotiated->size.width, 1280u);
        EXPECT_EQ(negotiated->size.height, 720u);
        EXPECT_EQ(negotiated->framerate.num, 30u);
        EXPECT_EQ(negotiated->framerate.denom, 1u);

        // Linking started the camera through the publisher's own client.
        EXPECT_TRUE(camera->log.waitFor("authorize pipewire", round));
        EXPECT_TRUE(camera->log.waitFor("start", round));
        auto frame = consumer.waitForFrames(3);
        ASSERT_TRUE(frame) << "no frames reached the consumer";
        EXPECT_TRUE(holdsPattern(*frame, FrameLayout::make(pixelFormat, 1280, 720), 1280, 720));
        ASSERT_TRUE(frame->hadHeader);
        EXPECT_TRUE(camera->source->wasSent(std::uint64_t(frame->pts))) << "pts is not a host time the camera sent";

        consumer.close();
        EXPECT_TRUE(camera->log.waitFor("stop", round)) << "the camera kept running without a consumer";
    }
}

// A consumer's choice lasts while it is linked: it moves neither the catalogue nor the
// offer, so a consumer without a preference that opens after it has gone gets the size
// the camera produces, full frame.
TEST_F(PipeWirePublisherTest, AConsumersChoiceIsItsOwnAndEndsWhenItLeaves) {
    startCamera();
    TestConsumer consumer(remote);
    ASSERT_TRUE(consumer.waitForNode(nodeName));
    ASSERT_TRUE(consumer.open(nodeName, ConsumerRequest{{SPA_VIDEO_FORMAT_YUY2}, spa_rectangle{1280, 960}, {}}));
    auto negotiated = consumer.waitForFormat();
    ASSERT_TRUE(negotiated);
    EXPECT_EQ(negotiated->size.width, 1280u);
    EXPECT_EQ(negotiated->size.height, 960u);

    // 1280 × 720 frames, fitted into 1280 × 960 with bars above and below.
    auto frame = consumer.waitForFrames(3);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(holdsPattern(*frame, FrameLayout::make(PixelFormat::yuy2, 1280, 960), 1280, 720));
    EXPECT_EQ(pipewire::letterboxFit(1280, 720, 1280, 960), (pipewire::FitRect{0, 120, 1280, 720}));
    EXPECT_EQ(camera->source->active(), 0);
    EXPECT_EQ(camera->log.count("set 3"), 0) << "the consumer's choice became the stream's format";

    consumer.close();
    ASSERT_TRUE(camera->log.waitFor("stop"));
    std::this_thread::sleep_for(1s);  // well inside the session manager's idle suspend
    expectNextConsumerGetsWholeFrames(1280, 720);
}

TEST_F(PipeWirePublisherTest, ConsumersShareOneStartAndTheLastToLeaveStopsTheCamera) {
    startCamera();
    TestConsumer first(remote), second(remote);
    ASSERT_TRUE(first.waitForNode(nodeName));
    ASSERT_TRUE(first.open(nodeName, ConsumerRequest{{SPA_VIDEO_FORMAT_BGRA}, {}, {}}));
    ASSERT_TRUE(first.waitForFrames(2));
    ASSERT_TRUE(second.open(nodeName, ConsumerRequest{{SPA_VIDEO_FORMAT_BGRA}, {}, {}}));
    auto frame = second.waitForFrames(3);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(holdsPattern(*frame, FrameLayout::make(PixelFormat::bgra, 1280, 720), 1280, 720));
    EXPECT_EQ(camera->log.count("start"), 1);

    first.close();
    second.clearFrames();
    EXPECT_TRUE(second.waitForFrames(10)) << "the remaining consumer lost its frames";
    EXPECT_EQ(camera->log.count("stop"), 0);
    second.close();
    EXPECT_TRUE(camera->log.waitFor("stop"));
    EXPECT_EQ(camera->log.count("start"), 1);
}

TEST_F(PipeWirePublisherTest, ANewActiveFormatIsOfferedFirstOnlyOnceNoConsumerHoldsAFormat) {
    startCamera();
    TestConsumer linked(remote);
    ASSERT_TRUE(linked.waitForNode(nodeName));
    ASSERT_TRUE(linked.open(nodeName, ConsumerRequest{{SPA_VIDEO_FORMAT_BGRA}, {}, {}}));
    ASSERT_TRUE(linked.waitForFrames(2));

    // The camera moves to 1920 × 1080 (as when the app pushes that size). The linked
    // consumer keeps its format and gets the new frames scaled into it.
    camera->source->setFrameSize(1920, 1080);
    camera->source->setActive(2);
    std::this_thread::sleep_for(200ms);
    linked.clearFrames();
    auto frame = linked.waitForFrames(5);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(holdsPattern(*frame, FrameLayout::make(PixelFormat::bgra, 1280, 720), 1920, 1080));
    EXPECT_EQ(linked.formatChanges(), 1);
    const std::string reoffered = "PipeWire: node " + nodeName + " now offers 1920x1080 at 30/1 fps first";
    EXPECT_FALSE(logged(reoffered));

    // Once the consumer has gone, the new format leads at once (not only when the session
    // manager suspends the idle node after some seconds): a consumer a second later gets it.
    linked.close();
    ASSERT_TRUE(camera->log.waitFor("stop"));
    ASSERT_TRUE(eventually([&] { return logged(reoffered); }, 15s))
        << "the offer never followed the active format";
    std::this_thread::sleep_for(1s);
    expectNextConsumerGetsWholeFrames(1920, 1080);
}

// A pipewire daemon of this test's own (no session manager: only the registry is
// needed), started and stopped by pid.
class OwnDaemon {
public:
    explicit OwnDaemon(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    }
    ~OwnDaemon() { stop(); }
    std::string socket() const { return (dir_ / "pipewire-0").string(); }

    bool start() {
        const std::string d = dir_.string();
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + d, "PIPEWIRE_RUNTIME_DIR=" + d, "HOME=" + d + "/home",
                                        "XDG_CONFIG_HOME=" + d + "/home", "XDG_STATE_HOME=" + d + "/home",
                                        "XDG_DATA_HOME=" + d + "/home"};
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char program[] = "pipewire";
        char* argv[] = {program, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = d + "/pipewire.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int res = posix_spawnp(&pid_, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (res != 0) {
            pid_ = 0;
            return false;
        }
        return eventually([&] { return std::filesystem::exists(socket()); });
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = 0;
};

int countOf(const oslog::CaptureSink& sink, std::string_view prefix) {
    int n = 0;
    for (const auto& m : sink.messages("PipeWire"))
        if (m.rfind(prefix, 0) == 0) ++n;
    return n;
}

TEST_F(PipeWirePublisherTest, PipeWireThatIsMissingOrGoneIsLoggedOnceAndReachedWhenItIsBack) {
    Camera local;
    OwnDaemon daemon(local.dir() / "pw");
    pipewire::PipeWirePublisherOptions o;
    o.remote = daemon.socket();
    o.reconnectInterval = 100ms;
    o.nodeName = nodeName;
    local.start(o);

    // Not there yet: one line, however many attempts.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(countOf(capture.sink(), "PipeWire is not reachable"), 1);
    EXPECT_FALSE(local.publisher->isConnected());

    ASSERT_TRUE(daemon.start()) << "could not start a pipewire daemon";
    {
        TestConsumer watcher(daemon.socket());
        EXPECT_TRUE(watcher.waitForNode(nodeName)) << "the publisher did not connect once PipeWire was there";
    }
    EXPECT_TRUE(local.publisher->isConnected());
    EXPECT_EQ(countOf(capture.sink(), "PipeWire is reachable again"), 1);

    // Gone: one line again, and no crash while it is away.
    daemon.stop();
    EXPECT_TRUE(eventually([&] { return !local.publisher->isConnected(); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(countOf(capture.sink(), "PipeWire connection lost"), 1);
    EXPECT_EQ(countOf(capture.sink(), "PipeWire is not reachable"), 1);

    ASSERT_TRUE(daemon.start());
    TestConsumer watcher(daemon.socket());
    EXPECT_TRUE(watcher.waitForNode(nodeName)) << "the publisher did not come back";
    EXPECT_EQ(countOf(capture.sink(), "PipeWire is reachable again"), 2);
}

// Needs no PipeWire: without one the camera bus serves its clients as ever.
TEST(PipeWirePublisherWithoutPipeWire, TheCameraBusKeepsServing) {
    oslog::ScopedLogCapture capture;
    Camera camera;
    pipewire::PipeWirePublisherOptions o;
    o.remote = (camera.dir() / "no-pipewire-here" / "pipewire-0").string();
    o.reconnectInterval = 50ms;
    camera.start(o);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(countOf(capture.sink(), "PipeWire is not reachable"), 1);
    EXPECT_FALSE(camera.publisher->isConnected());

    cmio::dal::BusClientOptions client;
    client.role = cmio::protocol::PeerRole::cameraClient;
    client.name = "test camera";
    client.socketPath = camera.socketPath();
    cmio::dal::BusClient bus(client);
    std::atomic<int> samples{0};
    bus.setSampleHandler([&](const cmio::dal::ReceivedSample&) { ++samples; });
    ASSERT_EQ(bus.deviceStartStream(camera.device->objectID(), camera.sourceStream->objectID()), cmio::status::ok);
    EXPECT_TRUE(eventually([&] { return samples >= 3; }));
    EXPECT_EQ(bus.deviceStopStream(camera.device->objectID(), camera.sourceStream->objectID()), cmio::status::ok);
    EXPECT_TRUE(camera.log.waitFor("stop"));

    // Stopping while it still retries is clean.
    camera.publisher->stop();
    EXPECT_FALSE(camera.publisher->isConnected());
}

}  // namespace
}  // namespace orvane::pwtest

// The real orvanecam-extension process, with this test as the app's feeder and as a
// camera client over the camera bus.
#include "extension_test_support.hpp"

#include "camera-extension/stream_format_catalog.hpp"
#include "camera_feeder.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/process_mappings.hpp"

#include <gmock/gmock.h>

#include <map>
#include <set>

namespace orvane::extensiontest {
namespace {

using ::testing::Contains;

std::vector<std::uint64_t> sequencesOf(const std::vector<SeenFrame>& frames) {
    std::vector<std::uint64_t> out;
    for (const auto& f : frames)
        if (f.sequence) out.push_back(*f.sequence);
    return out;
}

class ExtensionProcess : public ExtensionProcessTest {
protected:
    std::unique_ptr<tools::CameraFeeder> makeFeeder() {
        auto feeder = std::make_unique<tools::CameraFeeder>(busOptions(socketPath, protocol::PeerRole::feeder, "test feeder"));
        feeder->bus().setScheduledOutputHandler([this](cmio::ObjectID, const cmio::ScheduledOutput& o) {
            std::lock_guard lock(scheduledMutex);
            scheduled.push_back(o.sequenceNumber);
        });
        return feeder;
    }
    std::vector<std::uint64_t> scheduledSoFar() {
        std::lock_guard lock(scheduledMutex);
        return scheduled;
    }
    void clearScheduled() {
        std::lock_guard lock(scheduledMutex);
        scheduled.clear();
    }
    // Offers numbered frames of a size, a few milliseconds apart; the inode of each by number.
    std::map<std::uint64_t, ino_t> feedNumbered(tools::CameraFeeder& feeder, cv::PixelBufferPool& pool, int count) {
        std::map<std::uint64_t, ino_t> inodes;
        for (int i = 0; i < count; ++i) {
            auto image = pool.createPixelBuffer();
            tools::paintNumberedFrame(*image, feeder.sequence() + 1);
            EXPECT_EQ(feeder.push(image, cm::MediaTime::make(i, 30), cm::MediaTime::make(1, 30)),
                      tools::CameraFeeder::Push::enqueued);
            inodes[feeder.sequence()] = inodeOf(image->fd());
            std::this_thread::sleep_for(5ms);
        }
        return inodes;
    }

    std::mutex scheduledMutex;
    std::vector<std::uint64_t> scheduled;
};

TEST_F(ExtensionProcess, PublishesOrvaneWithItsTwoStreamsAndFormats) {
    CameraClient camera(socketPath);
    ASSERT_TRUE(camera.find());
    auto& bus = camera.bus();
    std::string text;
    ASSERT_EQ(bus.getPropertyString(cmio::systemObject, {cmio::selector::manufacturer}, text), 0);
    EXPECT_EQ(text, "Orvane");
    ASSERT_EQ(bus.getPropertyString(camera.device(), {cmio::selector::model}, text), 0);
    EXPECT_EQ(text, "Orvane Virtual Camera");
    ASSERT_EQ(bus.getPropertyString(camera.sourceStream(), {cmio::selector::name}, text), 0);
    EXPECT_EQ(text, "Orvane.Video");
    ASSERT_EQ(bus.getPropertyString(camera.sinkStream(), {cmio::selector::name}, text), 0);
    EXPECT_EQ(text, "Orvane.Video.Sink");
    for (auto stream : {camera.sourceStream(), camera.sinkStream()}) {
        Bytes value;
        ASSERT_EQ(bus.getProperty(stream, {cmio::selector::formats}, value), 0);
        EXPECT_EQ(cmio::wire::decodeFormats(value), extension::offeredStreamFormats());
        EXPECT_EQ(camera.activeFormatIndex(stream), 0);
        EXPECT_EQ(camera.frameDuration(stream), cm::MediaTime::make(1, 30));
    }
    // New identifiers on every launch: the feeder finds them by name and direction only.
    auto firstDevice = camera.device();
    auto firstGeneration = bus.generation();
    extension->stop();
    extension = launch();
    ASSERT_TRUE(extension);
    CameraClient again(socketPath);
    ASSERT_TRUE(again.find());
    EXPECT_NE(again.device(), firstDevice);
    EXPECT_NE(again.bus().generation(), firstGeneration);
}

TEST_F(ExtensionProcess, WithNoFeederTheCameraSeesMovingColourBars) {
    CameraClient camera(socketPath);
    ASSERT_TRUE(camera.find());
    ASSERT_EQ(camera.start(), 0);
    auto frames = camera.waitForFrames(12);
    ASSERT_GE(frames.size(), 12u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].width, 1280);
        EXPECT_EQ(frames[i].height, 720);
        EXPECT_EQ(frames[i].pixelFormat, cv::pixelFormat32BGRA);
        EXPECT_FALSE(frames[i].sequence);
        ASSERT_TRUE(frames[i].offset()) << "not colour bars";
        if (i > 0) {
            EXPECT_EQ(*frames[i].offset(), *frames[i - 1].offset() + 1);  // one pixel left per frame
        }
    }
    EXPECT_LE(*frames[0].offset(), 1);  // the first tick may go out before this client counts as started
    // At the configured rate, 1/30 s apart.
    const double interval = double(frames[11].hostTimeNs - frames[0].hostTimeNs) / 11 / 1e6;
    EXPECT_GT(interval, 25.0);
    EXPECT_LT(interval, 45.0);

    // Stopped, nothing comes; started again, the bars go on where they stopped.
    ASSERT_EQ(camera.stop(), 0);
    std::this_thread::sleep_for(50ms);
    const auto stoppedAt = camera.count();
    const int lastOffset = *camera.frames().back().offset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(camera.count(), stoppedAt);
    ASSERT_EQ(camera.start(), 0);
    auto resumed = camera.waitForFrames(stoppedAt + 2);
    ASSERT_GE(resumed.size(), stoppedAt + 2);
    ASSERT_TRUE(resumed[stoppedAt].offset());
    EXPECT_GE(*resumed[stoppedAt].offset(), lastOffset + 1);
    EXPECT_LE(*resumed[stoppedAt].offset(), lastOffset + 2);
}

// The extension's pixel buffers mapped in its process.
int mappedPixelBuffers(pid_t pid) { return testsupport::mappingsNamed("orvane-pixels", std::to_string(pid)); }

// Viewers that never give their frames back make the bars' pool grow (each may hold
// three, and viewers that came one after the other hold different ones); once they have
// left, the pool gives that memory back.
TEST_F(ExtensionProcess, ThePoolShrinksOnceViewersThatHoardedFramesLeave) {
    CameraClient finder(socketPath);
    ASSERT_TRUE(finder.find());
    constexpr int viewers = 10;
    std::mutex mutex;
    std::vector<cm::SampleBufferRef> hoard;
    std::vector<std::unique_ptr<cmio::dal::BusClient>> hoarders;
    for (int i = 0; i < viewers; ++i) {
        hoarders.push_back(std::make_unique<cmio::dal::BusClient>(
            busOptions(socketPath, protocol::PeerRole::cameraClient, "hoarder " + std::to_string(i))));
        hoarders.back()->setSampleHandler([&](const cmio::dal::ReceivedSample& sample) {
            std::lock_guard lock(mutex);
            hoard.push_back(sample.buffer);
        });
        ASSERT_EQ(hoarders.back()->deviceStartStream(finder.device(), finder.sourceStream()), 0);
        // One after the other, so each holds frames of its own.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return hoard.size() >= std::size_t(3 * (i + 1));
        }, 15s));
    }
    EXPECT_GE(mappedPixelBuffers(extension->pid()), 3 * viewers - 3);

    hoarders.clear();
    {
        std::lock_guard lock(mutex);
        hoard.clear();
    }
    EXPECT_TRUE(eventually([&] {
        return mappedPixelBuffers(extension->pid()) <= int(cv::PixelBufferPool::minimumFree) + 1;
    }, 10s)) << mappedPixelBuffers(extension->pid()) << " buffers still mapped";
}

TEST_F(ExtensionProcess, FedFramesReachTheCameraUncopiedInOrderAndBarsReturnAfter) {
    CameraClient camera(socketPath);
    ASSERT_TRUE(camera.find());
    ASSERT_EQ(camera.start(), 0);
    ASSERT_GE(camera.waitForFrames(2).size(), 2u);

    auto feeder = makeFeeder();
    ASSERT_EQ(feeder->start(), 0) << feeder->lastError();
    EXPECT_EQ(feeder->queue()->getCapacity(), 8);
    auto pool = cv::PixelBufferPool::create(1280, 960);  // offered: index 12 at 30
    auto inodes = feedNumbered(*feeder, *pool, 10);
    ASSERT_TRUE(camera.waitUntil([](const auto& f) { return !sequencesOf(f).empty() && sequencesOf(f).back() == 10; }));

    auto frames = camera.frames();
    EXPECT_EQ(sequencesOf(frames), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    bool feeding = false;
    for (const auto& f : frames) {
        if (!f.sequence) {
            EXPECT_FALSE(feeding) << "bars between fed frames";
            EXPECT_TRUE(f.isBars());
            continue;
        }
        feeding = *f.sequence < 10;
        EXPECT_EQ(f.inode, inodes[*f.sequence]) << "frame " << *f.sequence << " is not the feeder's memfd";
        EXPECT_EQ(f.width, 1280);
        EXPECT_EQ(f.height, 960);
        EXPECT_EQ(tools::frameNumber(f.rows[0].data(), f.width), *f.sequence);  // the feeder's pixels
    }
    EXPECT_TRUE(eventually([&] { return scheduledSoFar().size() == 10; }));
    EXPECT_EQ(scheduledSoFar(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Both streams moved to the pushed size and told their clients.
    EXPECT_EQ(camera.activeFormatIndex(camera.sourceStream()), 12);
    EXPECT_EQ(camera.activeFormatIndex(camera.sinkStream()), 12);
    EXPECT_EQ(camera.frameDuration(camera.sourceStream()), cm::MediaTime::make(1, 30));
    EXPECT_TRUE(eventually([&] { return !camera.announcedIndices(camera.sinkStream()).empty(); }));
    EXPECT_THAT(camera.announcedIndices(camera.sourceStream()), Contains(12));
    EXPECT_THAT(camera.announcedIndices(camera.sinkStream()), Contains(12));

    // The feeder stops: bars again, at the size adopted.
    feeder->stop();
    camera.clear();
    ASSERT_TRUE(camera.waitUntil([](const auto& f) { return f.size() >= 2 && f.back().isBars(); }));
    EXPECT_EQ(camera.frames().back().width, 1280);
    EXPECT_EQ(camera.frames().back().height, 960);

    // A new start counts from 1 again.
    clearScheduled();
    ASSERT_EQ(feeder->start(), 0) << feeder->lastError();
    camera.clear();
    auto again = feedNumbered(*feeder, *pool, 3);
    ASSERT_TRUE(camera.waitUntil([](const auto& f) { return sequencesOf(f).size() == 3; }));
    EXPECT_EQ(sequencesOf(camera.frames()), (std::vector<std::uint64_t>{1, 2, 3}));
    for (const auto& f : camera.frames()) {
        if (f.sequence) {
            EXPECT_EQ(f.inode, again[*f.sequence]);
        }
    }
    EXPECT_TRUE(eventually([&] { return scheduledSoFar().size() == 3; }));
    EXPECT_EQ(scheduledSoFar(), (std::vector<std::uint64_t>{1, 2, 3}));

    // A size that is not offered reaches the camera as it is and moves no format.
    auto odd = cv::PixelBuffer::create(1000, 1000);
    ASSERT_EQ(feeder->push(odd, cm::MediaTime::make(9, 30), cm::MediaTime::make(1, 30)), tools::CameraFeeder::Push::enqueued);
    ASSERT_TRUE(camera.waitUntil([](const auto& f) { return sequencesOf(f).size() == 4; }));
    EXPECT_EQ(camera.frames().back().width, 1000);
    EXPECT_EQ(camera.activeFormatIndex(camera.sourceStream()), 12);
    EXPECT_EQ(camera.activeFormatIndex(camera.sinkStream()), 12);
}

// A feeder that stays started but sends nothing (the app holding the camera open for a
// phone that went away): after a second the camera shows its bars again, at the size
// adopted, and the feeder's next frames replace them.
TEST_F(ExtensionProcess, AQuietFeederGivesWayToTheBarsUntilItSendsAgain) {
    CameraClient camera(socketPath);
    ASSERT_TRUE(camera.find());
    ASSERT_EQ(camera.start(), 0);
    auto feeder = makeFeeder();
    ASSERT_EQ(feeder->start(), 0) << feeder->lastError();
    auto pool = cv::PixelBufferPool::create(1280, 960);
    feedNumbered(*feeder, *pool, 3);
    ASSERT_TRUE(camera.waitUntil([](const auto& f) { return sequencesOf(f).size() == 3; }));
    camera.clear();
    ASSERT_TRUE(camera.waitUntil([](const auto& f) { return f.size() >= 2 && f.back().isBars(); }, 10s));
    EXPECT_EQ(camera.frames().back().width, 1280);
    EXPECT_EQ(camera.frames().back().height, 960);

    camera.clear();
    feedNumbered(*feeder, *pool, 3);
    ASSERT_TRUE(camera.waitUntil([](const auto& f) { return !f.empty() && f.back().sequence; }, 10s));
}

// The feeder offers frames faster than they go out: those that find the queue full are
// dropped there and use no number, so what the extension sends on has no gap.
TEST_F(ExtensionProcess, AFullQueueDropsAtTheFeederWithoutASequenceGap) {
    CameraClient camera(socketPath);
    ASSERT_TRUE(camera.find());
    ASSERT_EQ(camera.start(), 0);
    auto feeder = makeFeeder();
    ASSERT_EQ(feeder->start(), 0) << feeder->lastError();
    auto pool = cv::PixelBufferPool::create(1280, 720);
    int enqueued = 0, dropped = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((enqueued < 60 || dropped < 10) && std::chrono::steady_clock::now() < until) {
        switch (feeder->push(pool->createPixelBuffer(), cm::MediaTime::make(enqueued, 30), cm::MediaTime::make(1, 30))) {
        case tools::CameraFeeder::Push::enqueued: ++enqueued; break;
        case tools::CameraFeeder::Push::dropped: ++dropped; break;
        case tools::CameraFeeder::Push::failed: FAIL() << "the sink stream went away";
        }
        EXPECT_LE(feeder->queue()->getCount(), 8);
    }
    ASSERT_GE(dropped, 10);
    EXPECT_EQ(feeder->sequence(), std::uint64_t(enqueued));
    ASSERT_TRUE(eventually([&] { return feeder->queue()->getCount() == 0; }));
    ASSERT_TRUE(eventually([&] { return scheduledSoFar().size() == std::size_t(enqueued); }));
    auto out = scheduledSoFar();
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i + 1) << "sent on out of order or with a gap";
    // The camera client may skip frames it is behind on, never reorder them.
    auto seen = sequencesOf(camera.frames());
    EXPECT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
}

TEST_F(ExtensionProcess, ASecondInstanceLeavesTheServingOneAlone) {
    auto second = launch(false);
    EXPECT_EQ(second->wait(5s), 1) << second->transcript();
    CameraClient camera(socketPath);
    EXPECT_TRUE(camera.find());
}

// Started by the socket as the user unit does: the first client's connection starts
// the extension, which takes the listening socket over.
TEST(ExtensionActivation, TheFirstConnectionStartsTheExtensionOnTheHandedSocket) {
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (::access(activate, X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
    TempDir dir;
    auto runtime = dir.path() / "runtime";
    std::filesystem::create_directories(runtime / "orvanecam");
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::permissions(runtime / "orvanecam", std::filesystem::perms::owner_all);
    auto socketPath = runtime / "orvanecam" / "camera-bus.sock";
    ChildProcess activator({activate, "--seqpacket", "-l", socketPath.string(), "-E", "XDG_RUNTIME_DIR=" + runtime.string(),
                            ORVANECAM_EXTENSION_BIN},
                           {}, ExtensionProcessTest::foreignVariables());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socketPath); })) << activator.transcript();

    CameraClient camera(socketPath);
    ASSERT_TRUE(camera.find()) << activator.transcript();
    ASSERT_EQ(camera.start(), 0);
    auto frames = camera.waitForFrames(2);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(frames[1].isBars());
    EXPECT_EQ(activator.stop(SIGTERM), 128 + SIGTERM) << activator.transcript();
}

}  // namespace
}  // namespace orvane::extensiontest

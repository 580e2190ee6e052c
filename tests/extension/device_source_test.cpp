// The extension's classes in this process: the provider source and the device published
// on a camera bus socket in a temporary directory, an in-process camera client on the
// source stream and the bus feeder the app uses on the sink stream.
#include "extension_test_support.hpp"

#include "camera-extension/provider_source.hpp"
#include "camera-extension/stream_sources.hpp"
#include "camera_feeder.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/oslog/logger.hpp"

#include <gmock/gmock.h>

#include <ctime>
#include <numeric>

namespace orvane::extensiontest {
namespace {

using extension::OrvaneCamProviderSource;
using ::testing::Contains;
using ::testing::ElementsAre;

// ---- the bars ------------------------------------------------------------------------------

TEST(ColorBars, PaintedRowsFollowTheTableAndLeaveRowPaddingAlone) {
    struct Case {
        int width;
        std::uint64_t frameIndex;
    };
    const Case cases[] = {
        {7, 0}, {7, 3},            // below 8 pixels the bars are one pixel wide
        {16, 0}, {16, 5},          // two pixels wide
        {1280, 0}, {1280, 1}, {1280, 161}, {1280, 1279}, {1280, 1280}, {1280, 2561},
        {678, 677}, {678, 1000},   // a width that 8 does not divide
        {1280, UINT64_MAX},        // the frame index near its wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " px, frame " + std::to_string(c.frameIndex));
        auto buffer = cv::PixelBuffer::create(c.width, 3);
        ASSERT_TRUE(buffer);
        std::memset(buffer->baseAddress(), 0xAB, buffer->dataSize());
        extension::paintColorBars(*buffer, c.frameIndex);
        const std::uint64_t offset = c.frameIndex % std::uint64_t(c.width);
        for (int y = 0; y < 3; ++y) {
            const std::uint8_t* row = buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow();
            for (int x = 0; x < c.width; ++x) {
                const auto expected = barColor(x, c.width, offset);
                ASSERT_EQ((std::array<int, 4>{row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]}),
                          (std::array<int, 4>{expected.blue, expected.green, expected.red, 255}))
                    << "x " << x << " y " << y;
            }
            for (std::size_t b = 4 * std::size_t(c.width); b < buffer->bytesPerRow(); ++b) ASSERT_EQ(row[b], 0xAB) << b;
            // Offsets one period of the eight bars apart paint alike.
            const int period = 8 * (c.width < 8 ? 1 : c.width / 8);
            EXPECT_EQ(barOffset(row, c.width).value_or(-1) % period, int(offset) % period);
        }
    }
    // Literal spots: white at the left of frame 0, each bar 160 px at 1280, and frame
    // 1280 looks like frame 0.
    auto buffer = cv::PixelBuffer::create(1280, 1);
    extension::paintColorBars(*buffer, 0);
    const std::uint8_t* p = buffer->baseAddress();
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{255, 255, 255, 255}));            // white
    EXPECT_EQ(std::vector<int>(p + 4 * 160, p + 4 * 161), (std::vector<int>{0, 255, 255, 255}));   // yellow
    EXPECT_EQ(std::vector<int>(p + 4 * 1279, p + 4 * 1280), (std::vector<int>{30, 30, 30, 255}));  // dark grey
    std::vector<std::uint8_t> frame0(p, p + 4 * 1280);
    extension::paintColorBars(*buffer, 1);
    EXPECT_EQ(std::vector<int>(p + 4 * 159, p + 4 * 160), (std::vector<int>{0, 255, 255, 255}));  // moved left by one
    extension::paintColorBars(*buffer, 1280);
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4 * 1280), frame0);
}

// ---- the published device -----------------------------------------------------------------

// What an in-process client saw of each frame of the source stream.
class LocalCamera {
public:
    explicit LocalCamera(cmio::ExtensionProvider& provider) {
        cmio::LocalClient::Handlers handlers;
        handlers.sample = [this](const std::shared_ptr<cmio::ExtensionStream>&, const cm::SampleBufferRef& buffer,
                                 std::uint32_t, std::uint64_t hostNs) {
            auto seen = describe(*buffer, buffer->attachmentValue<std::uint64_t>(cm::keys::sequenceNumber), hostNs);
            std::lock_guard lock(mutex);
            frames.push_back(std::move(seen));
            samples.push_back(buffer.get());
        };
        handlers.propertiesChanged = [this](const std::shared_ptr<cmio::ExtensionStream>& stream,
                                            const cmio::StreamProperties& p) {
            std::lock_guard lock(mutex);
            changes.emplace_back(stream->localizedName(), p);
        };
        client = std::get<std::shared_ptr<cmio::LocalClient>>(provider.connectLocalClient("test", "local", handlers));
    }
    std::vector<SeenFrame> seen() {
        std::lock_guard lock(mutex);
        return frames;
    }
    std::vector<std::pair<std::string, cmio::StreamProperties>> seenChanges() {
        std::lock_guard lock(mutex);
        return changes;
    }
    std::vector<std::uint64_t> sequences() {
        std::lock_guard lock(mutex);
        std::vector<std::uint64_t> out;
        for (const auto& f : frames)
            if (f.sequence) out.push_back(*f.sequence);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        frames.clear();
        samples.clear();
        changes.clear();
    }

    std::shared_ptr<cmio::LocalClient> client;
    std::mutex mutex;
    std::vector<SeenFrame> frames;
    std::vector<const cm::SampleBuffer*> samples;
    std::vector<std::pair<std::string, cmio::StreamProperties>> changes;
};

class ExtensionInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        socketPath = dir.path() / "orvanecam" / "camera-bus.sock";
        providerSource = OrvaneCamProviderSource::make();
        cmio::ServiceOptions options;
        options.socketPath = socketPath;
        cmio::ExtensionProvider::startService(providerSource->provider(), options);
        deviceSource = providerSource->deviceSource();
        sourceStream = deviceSource->sourceStreamSource()->stream();
        sinkStream = deviceSource->sinkStreamSource()->stream();
    }
    void TearDown() override {
        providerSource->provider()->stopService();
        deviceSource.reset();
        providerSource.reset();
    }

    tools::CameraFeeder makeFeeder(std::string name = "test feeder") {
        return tools::CameraFeeder(busOptions(socketPath, protocol::PeerRole::feeder, std::move(name)));
    }
    // Offers a frame as the app does, retrying while the queue is full.
    static void feed(tools::CameraFeeder& feeder, const std::shared_ptr<cv::PixelBuffer>& image) {
        for (int tries = 0; tries < 1000; ++tries) {
            if (feeder.push(image, cm::MediaTime::make(1, 30), cm::MediaTime::make(1, 30)) ==
                tools::CameraFeeder::Push::enqueued)
                return;
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "the queue never took the frame";
    }
    int activeIndex(const std::shared_ptr<extension::StreamSourceBase>& source) {
        return source->catalog()->activeFormatIndex();
    }

    TempDir dir;
    std::filesystem::path socketPath;
    std::shared_ptr<OrvaneCamProviderSource> providerSource;
    std::shared_ptr<extension::OrvaneCamDeviceSource> deviceSource;
    std::shared_ptr<cmio::ExtensionStream> sourceStream;
    std::shared_ptr<cmio::ExtensionStream> sinkStream;
};

TEST_F(ExtensionInProcess, PublishesTheDeviceAndAnswersForProviderAndDevice) {
    auto devices = providerSource->provider()->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->localizedName(), "Orvane");
    EXPECT_FALSE(devices[0]->legacyDeviceID());
    auto streams = devices[0]->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->localizedName(), "Orvane.Video");
    EXPECT_EQ(streams[0]->direction(), cmio::StreamDirection::source);
    EXPECT_EQ(streams[1]->localizedName(), "Orvane.Video.Sink");
    EXPECT_EQ(streams[1]->direction(), cmio::StreamDirection::sink);
    for (const auto& s : streams) EXPECT_EQ(s->clockType(), cmio::ClockType::hostTime);
    EXPECT_NE(streams[0]->streamID(), streams[1]->streamID());

    auto& provider = *providerSource;
    EXPECT_EQ(provider.availableProperties(), cmio::PropertyKeys{cmio::PropertyKey::providerManufacturer});
    EXPECT_EQ(std::get<cmio::ProviderProperties>(provider.providerPropertiesForProperties({})), cmio::ProviderProperties{});
    EXPECT_EQ(std::get<cmio::ProviderProperties>(
                  provider.providerPropertiesForProperties({cmio::PropertyKey::providerManufacturer})).manufacturer,
              "Orvane");
    EXPECT_EQ(provider.setProviderProperties(cmio::ProviderProperties{"Other"}), std::nullopt);
    auto& device = *deviceSource;
    EXPECT_EQ(device.availableProperties(), cmio::PropertyKeys{cmio::PropertyKey::deviceModel});
    EXPECT_EQ(std::get<cmio::DeviceProperties>(device.devicePropertiesForProperties({})), cmio::DeviceProperties{});
    EXPECT_EQ(std::get<cmio::DeviceProperties>(device.devicePropertiesForProperties({cmio::PropertyKey::deviceModel})).model,
              "Orvane Virtual Camera");
    EXPECT_EQ(device.setDeviceProperties(cmio::DeviceProperties{"Other"}), std::nullopt);

    // Over the bus, any number of clients come and go; each is let in and nothing sticks.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<CameraClient>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<CameraClient>(socketPath));
            ASSERT_TRUE(clients.back()->find()) << round << "/" << i;
        }
        std::string text;
        ASSERT_EQ(clients[0]->bus().getPropertyString(cmio::systemObject, {cmio::selector::manufacturer}, text), 0);
        EXPECT_EQ(text, "Orvane");
        ASSERT_EQ(clients[0]->bus().getPropertyString(clients[0]->device(), {cmio::selector::model}, text), 0);
        EXPECT_EQ(text, "Orvane Virtual Camera");
    }
}

TEST_F(ExtensionInProcess, EachStreamAnswersFromItsOwnCatalogue) {
    LocalCamera camera(*providerSource->provider());
    auto& client = *camera.client;
    const cmio::PropertyKeys both{cmio::PropertyKey::streamActiveFormatIndex, cmio::PropertyKey::streamFrameDuration};
    for (const auto& stream : {sourceStream, sinkStream}) {
        EXPECT_EQ(client.formats(stream), extension::offeredStreamFormats()) << stream->localizedName();
        EXPECT_EQ(stream->source()->availableProperties(), both);
        auto fresh = std::get<cmio::StreamProperties>(client.streamProperties(stream, both));
        EXPECT_EQ(fresh.activeFormatIndex, 0);
        EXPECT_EQ(fresh.frameDuration, cm::MediaTime::make(1, 30));
        EXPECT_EQ(std::get<cmio::StreamProperties>(client.streamProperties(stream, {})), cmio::StreamProperties{});
    }

    // Setting 3 announces 3 at 1/60; setting it again announces nothing; 54 is refused.
    cmio::StreamProperties set;
    set.activeFormatIndex = 3;
    set.frameDuration = cm::MediaTime::make(1, 5);  // ignored
    EXPECT_EQ(client.setStreamProperties(sourceStream, set), std::nullopt);
    EXPECT_EQ(client.setStreamProperties(sourceStream, set), std::nullopt);
    set.activeFormatIndex = 54;
    auto refused = client.setStreamProperties(sourceStream, set);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "unsupported format index 54");
    EXPECT_EQ(client.setStreamProperties(sourceStream, cmio::StreamProperties{}), std::nullopt);  // nothing to take

    auto source = std::get<cmio::StreamProperties>(client.streamProperties(sourceStream, both));
    EXPECT_EQ(source.activeFormatIndex, 3);
    EXPECT_EQ(source.frameDuration, cm::MediaTime::make(1, 60));
    EXPECT_EQ(std::get<cmio::StreamProperties>(client.streamProperties(sinkStream, both)).activeFormatIndex, 0);
    cmio::StreamProperties announced;
    announced.activeFormatIndex = 3;
    announced.frameDuration = cm::MediaTime::make(1, 60);
    ASSERT_TRUE(eventually([&] { return !camera.seenChanges().empty(); }));
    std::this_thread::sleep_for(30ms);
    EXPECT_THAT(camera.seenChanges(), ElementsAre(std::pair<std::string, cmio::StreamProperties>{"Orvane.Video", announced}));

    // The reverse: the sink's choice leaves the source alone. Over the bus, a refusal
    // carries the catalogue's text.
    CameraClient bus(socketPath);
    ASSERT_TRUE(bus.find());
    EXPECT_EQ(bus.bus().setPropertyData(bus.sinkStream(), {cmio::selector::activeFormatIndex}, cmio::wire::encodeI32(8)), 0);
    EXPECT_EQ(bus.activeFormatIndex(bus.sinkStream()), 8);
    EXPECT_EQ(bus.activeFormatIndex(bus.sourceStream()), 3);
    EXPECT_EQ(bus.bus().setPropertyData(bus.sinkStream(), {cmio::selector::activeFormatIndex}, cmio::wire::encodeI32(-1)),
              cmio::status::refused);
    EXPECT_EQ(bus.bus().lastErrorText(), "unsupported format index -1");
    EXPECT_EQ(bus.activeFormatIndex(bus.sinkStream()), 8);
}

// The relay's log, its format adoption and what a camera client's own choice does not change.
TEST_F(ExtensionInProcess, RelayFollowsThePushedSizeAndLogsAsItGoes) {
    oslog::ScopedLogCapture capture;
    LocalCamera camera(*providerSource->provider());
    ASSERT_EQ(camera.client->startStream(sourceStream), std::nullopt);
    // A camera client's format choice moves only its stream's index, not the frames.
    cmio::StreamProperties choice;
    choice.activeFormatIndex = 5;
    ASSERT_EQ(camera.client->setStreamProperties(sourceStream, choice), std::nullopt);
    ASSERT_TRUE(eventually([&] { return camera.seen().size() >= 2; }));
    EXPECT_EQ(camera.seen().back().width, 1280);
    EXPECT_EQ(camera.seen().back().height, 720);

    auto feeder = makeFeeder();
    ASSERT_EQ(feeder.start(), 0) << feeder.lastError();
    auto pool960 = cv::PixelBufferPool::create(1280, 960);
    std::vector<ino_t> fedInodes;
    for (int i = 0; i < 3; ++i) {
        auto image = pool960->createPixelBuffer();
        tools::paintNumberedFrame(*image, feeder.sequence() + 1);
        fedInodes.push_back(inodeOf(image->fd()));
        feed(feeder, image);
    }
    ASSERT_TRUE(eventually([&] { return camera.sequences().size() == 3; })) << camera.sequences().size();
    EXPECT_EQ(activeIndex(deviceSource->sinkStreamSource()), 12);  // 1280 × 960 at the active 30
    EXPECT_EQ(activeIndex(deviceSource->sourceStreamSource()), 12);
    auto records = capture.sink().messages("SinkRelay");
    // The first frame moves the format before it goes out.
    EXPECT_THAT(records, ElementsAre("sink relay started — receiving frames from the app",
                                     "active format → 1280×960 · 30fps", "relayed 1 frames app→camera"));
    for (const auto& r : capture.sink().records())
        if (r.category == "SinkRelay") {
            EXPECT_EQ(r.subsystem, "com.vextor82.OrvaneCam");
            EXPECT_EQ(r.level, oslog::Level::info);
        }
    // Each stream announced its move once.
    std::vector<std::string> moved;
    for (const auto& [name, p] : camera.seenChanges())
        if (p.activeFormatIndex == 12) {
            moved.push_back(name);
            EXPECT_EQ(p.frameDuration, cm::MediaTime::make(1, 30));
        }
    EXPECT_THAT(moved, ElementsAre("Orvane.Video.Sink", "Orvane.Video"));

    // The relayed frames are the app's buffers themselves, in order, with their numbers.
    {
        std::vector<ino_t> relayed;
        for (const auto& f : camera.seen())
            if (f.sequence) relayed.push_back(f.inode);
        EXPECT_EQ(relayed, fedInodes);
        EXPECT_EQ(camera.sequences(), (std::vector<std::uint64_t>{1, 2, 3}));
    }

    // A size that is not offered is relayed as it is and moves nothing; the line saying
    // so is written for its first frame (and every 150th after), and at once for another size.
    capture.sink().clear();
    auto odd = cv::PixelBuffer::create(1000, 1000);
    for (int i = 0; i < 3; ++i) feed(feeder, odd);
    feed(feeder, cv::PixelBuffer::create(999, 1000));
    ASSERT_TRUE(eventually([&] { return camera.sequences().size() == 7; }));
    std::this_thread::sleep_for(20ms);
    const auto lines = capture.sink().messages("SinkRelay");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "pushed frame is 1000×1000 — not a format we advertise"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "pushed frame is 999×1000 — not a format we advertise"), 1);
    EXPECT_EQ(extension::unadvertisedLogInterval, 150);
    for (const auto& r : capture.sink().records())
        if (r.message.starts_with("pushed frame")) {
            EXPECT_EQ(r.level, oslog::Level::error);
        }
    EXPECT_EQ(activeIndex(deviceSource->sinkStreamSource()), 12);
    EXPECT_EQ(camera.seen().back().width, 999);

    // 120 more frames: the count is logged at 60 and 120; a new start counts from 1 again.
    capture.sink().clear();
    for (int i = 0; i < 116; ++i) feed(feeder, pool960->createPixelBuffer());
    EXPECT_TRUE(eventually([&] { return capture.sink().contains("relayed 120 frames app→camera"); }));
    EXPECT_TRUE(capture.sink().contains("relayed 60 frames app→camera"));
    EXPECT_FALSE(capture.sink().contains("relayed 61 frames app→camera"));
    // Back at the adopted size after 1000 × 1000: nothing to move, nothing logged.
    EXPECT_FALSE(capture.sink().contains("active format → 1280×960 · 30fps"));

    feeder.stop();
    capture.sink().clear();
    ASSERT_EQ(feeder.start(), 0);
    feed(feeder, pool960->createPixelBuffer());
    EXPECT_TRUE(eventually([&] { return capture.sink().contains("relayed 1 frames app→camera"); }));
    EXPECT_TRUE(capture.sink().contains("sink relay started — receiving frames from the app"));

    // Bars come back at the adopted size; the camera's own choice (5) never moved them.
    feeder.stop();
    camera.clear();
    ASSERT_TRUE(eventually([&] {
        auto seen = camera.seen();
        return !seen.empty() && seen.back().isBars();
    }));
    EXPECT_EQ(camera.seen().back().width, 1280);
    EXPECT_EQ(camera.seen().back().height, 960);
}

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The last client authorised on the sink stream is the one relayed. When it leaves
// while another keeps the stream started, the relay waits a frame between attempts
// rather than spinning, and picks up the next client that is authorised.
TEST_F(ExtensionInProcess, LastAuthorisedFeederWinsAndALostOneCostsNoSpin) {
    LocalCamera camera(*providerSource->provider());
    ASSERT_EQ(camera.client->startStream(sourceStream), std::nullopt);
    auto a = makeFeeder("feeder a");
    ASSERT_EQ(a.start(), 0) << a.lastError();
    auto b = std::make_unique<tools::CameraFeeder>(busOptions(socketPath, protocol::PeerRole::feeder, "feeder b"));
    ASSERT_EQ(b->start(), 0) << b->lastError();
    std::this_thread::sleep_for(30ms);  // both authorisations have reached the pump queue

    auto poolA = cv::PixelBufferPool::create(1280, 720);
    auto poolB = cv::PixelBufferPool::create(1280, 720);
    std::set<ino_t> inodesA;
    for (int i = 0; i < 3; ++i) {
        auto image = poolA->createPixelBuffer();
        inodesA.insert(inodeOf(image->fd()));
        feed(a, image);
    }
    auto imageB = poolB->createPixelBuffer();
    feed(*b, imageB);
    ASSERT_TRUE(eventually([&] {
        for (const auto& f : camera.seen())
            if (f.inode == inodeOf(imageB->fd())) return true;
        return false;
    }));
    std::this_thread::sleep_for(50ms);
    // At most the one request that was already waiting for a took a frame of a's.
    std::size_t ofA = 0;
    for (const auto& f : camera.seen()) ofA += inodesA.count(f.inode);
    EXPECT_LE(ofA, 1u);
    EXPECT_GE(a.queue()->getCount(), 2);

    // b goes away; a keeps the sink stream started.
    b.reset();
    std::this_thread::sleep_for(100ms);
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(processCpuSeconds() - before, 0.2);  // a spinning relay would burn two threads

    // a is authorised again: its waiting frames flow.
    camera.clear();
    ASSERT_EQ(a.bus().deviceStartStream(a.device(), a.sinkStream()), 0);
    EXPECT_TRUE(eventually([&] { return a.queue()->getCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return camera.sequences().size() >= 2; }));
}

// Feeder a started the sink stream and went idle (its phone gone, the sink left started):
// the request parked for it must not hold back feeder b, authorised after it, whose
// frames all reach the camera in order. a's late frame is not relayed over b's.
TEST_F(ExtensionInProcess, AnIdleFeederDoesNotHoldBackTheNewestAuthorisedOne) {
    LocalCamera camera(*providerSource->provider());
    ASSERT_EQ(camera.client->startStream(sourceStream), std::nullopt);
    auto a = makeFeeder("feeder a");
    ASSERT_EQ(a.start(), 0) << a.lastError();
    std::this_thread::sleep_for(50ms);  // a's request is parked: it has nothing queued
    auto b = makeFeeder("feeder b");
    ASSERT_EQ(b.start(), 0) << b.lastError();

    auto pool = cv::PixelBufferPool::create(1280, 720);
    std::set<ino_t> inodesB;
    for (int i = 0; i < 20; ++i) {
        auto image = pool->createPixelBuffer();
        inodesB.insert(inodeOf(image->fd()));
        feed(b, image);
    }
    ASSERT_TRUE(eventually([&] { return camera.sequences().size() >= 20; })) << camera.sequences().size();
    std::vector<std::uint64_t> expected(20);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(camera.sequences(), expected);
    EXPECT_TRUE(eventually([&] { return b.queue()->getCount() == 0; }));

    auto late = cv::PixelBuffer::create(1280, 720);
    feed(a, late);
    feed(b, pool->createPixelBuffer());
    ASSERT_TRUE(eventually([&] { return camera.sequences().size() >= 21; }));
    std::this_thread::sleep_for(50ms);
    for (const auto& f : camera.seen()) EXPECT_NE(f.inode, inodeOf(late->fd())) << "a frame of the idle feeder was relayed";
    EXPECT_TRUE(eventually([&] { return a.queue()->getCount() == 0; })) << "a's frame was never given back";
}

}  // namespace
}  // namespace orvane::extensiontest

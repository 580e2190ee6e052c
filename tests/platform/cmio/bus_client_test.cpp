// The app's side of the camera bus (the feeder's DAL calls) and a camera client reading
// the source stream, against a real server with fake extension sources.
#include "bus_test_support.hpp"

#include "platform/coremedia/host_time.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/dispatch/clock.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <future>
#include <thread>

namespace orvane::cmiotest {
namespace {

using cmio::dal::BusClient;
namespace status = cmio::status;
namespace selector = cmio::selector;

cmio::PropertyAddress address(std::uint32_t sel, std::uint32_t scope = cmio::scopeGlobal, std::uint32_t element = 0) {
    return cmio::PropertyAddress{sel, scope, element};
}

std::vector<std::uint32_t> idList(BusClient& bus, cmio::ObjectID object, std::uint32_t sel) {
    std::uint32_t size = 0;
    EXPECT_EQ(bus.getPropertyDataSize(object, address(sel), size), status::ok);
    std::vector<std::uint32_t> ids(size / 4);
    std::uint32_t used = 0;
    EXPECT_EQ(bus.getPropertyData(object, address(sel), size, used, ids.data()), status::ok);
    EXPECT_EQ(used, size);
    return ids;
}

std::uint32_t u32(BusClient& bus, cmio::ObjectID object, std::uint32_t sel) {
    std::uint32_t value = 0xFFFFFFFF, used = 0;
    EXPECT_EQ(bus.getPropertyData(object, address(sel), 4, used, &value), status::ok);
    return value;
}

using CameraBusTest = BusFixture;

// The lookups the sink writer makes, in its order.
TEST_F(CameraBusTest, FeederFindsTheDeviceByNameAndTheSinkStreamByDirection) {
    BusClient bus(clientOptions());
    auto devices = idList(bus, cmio::dal::kSystemObject, selector::devices);
    ASSERT_EQ(devices, (std::vector<std::uint32_t>{device->objectID()}));
    EXPECT_GE(devices[0], 2u);
    std::string name;
    ASSERT_EQ(bus.getPropertyString(devices[0], address(selector::name), name), status::ok);
    EXPECT_EQ(name, "Orvane");

    auto streams = idList(bus, devices[0], selector::streams);
    ASSERT_EQ(streams, (std::vector<std::uint32_t>{sourceStream->objectID(), sinkStream->objectID()}));  // add order
    EXPECT_NE(streams[0], streams[1]);
    EXPECT_EQ(u32(bus, streams[0], selector::direction), 1u);
    EXPECT_EQ(u32(bus, streams[1], selector::direction), 0u);
    ASSERT_EQ(bus.getPropertyString(streams[1], address(selector::name), name), status::ok);
    EXPECT_EQ(name, "Orvane.Video.Sink");

    ASSERT_EQ(bus.getPropertyString(cmio::systemObject, address(selector::manufacturer), name), status::ok);
    EXPECT_EQ(name, "Orvane");
    ASSERT_EQ(bus.getPropertyString(devices[0], address(selector::model), name), status::ok);
    EXPECT_EQ(name, "Orvane Virtual Camera");
    EXPECT_NE(bus.generation(), 0u);
    EXPECT_EQ(bus.generation(), provider->generation());
}

TEST_F(CameraBusTest, PropertyErrors) {
    BusClient bus(clientOptions());
    auto dev = device->objectID();
    auto sink = sinkStream->objectID();
    struct Case {
        const char* name;
        cmio::ObjectID object;
        cmio::PropertyAddress address;
        std::uint32_t size;
        cmio::Status status;
    };
    const Case cases[] = {
        {"unknown object", 999, address(selector::name), 64, status::badObject},
        {"unknown selector", dev, address(cv::fourCharCode("xxxx")), 64, status::unknownProperty},
        {"stream selector on a device", dev, address(selector::direction), 4, status::unknownProperty},
        {"device name on the system", cmio::systemObject, address(selector::name), 64, status::unknownProperty},
        {"another scope", dev, address(selector::name, cv::fourCharCode("inpt")), 64, status::unknownProperty},
        {"another element", dev, address(selector::name, cmio::scopeGlobal, 1), 64, status::unknownProperty},
        {"buffer too small", dev, address(selector::name), 5, status::badSize},
        {"direction into 2 bytes", sink, address(selector::direction), 2, status::badSize},
    };
    for (const auto& c : cases) {
        std::uint8_t data[64] = {};
        std::uint32_t used = 77;
        EXPECT_EQ(bus.getPropertyData(c.object, c.address, c.size, used, data), c.status) << c.name;
        EXPECT_EQ(used, 77u) << c.name;
        std::uint32_t size = 0;
        if (c.status != status::badSize) {
            EXPECT_EQ(bus.getPropertyDataSize(c.object, c.address, size), c.status) << c.name;
        }
    }
    EXPECT_TRUE(bus.isConnected());  // errors of a request keep the connection
}

TEST_F(CameraBusTest, ActiveFormatIsReadAndSetThroughTheStreamSource) {
    BusClient bus(clientOptions(protocol::PeerRole::cameraClient));
    auto src = sourceStream->objectID();
    Bytes value;
    ASSERT_EQ(bus.getProperty(src, address(selector::activeFormatIndex), value), status::ok);
    EXPECT_EQ(cmio::wire::decodeI32(value), 0);
    ASSERT_EQ(bus.getProperty(src, address(selector::frameDuration), value), status::ok);
    EXPECT_EQ(cmio::wire::decodeTime(value), cm::MediaTime::make(1, 30));
    ASSERT_EQ(bus.getProperty(src, address(selector::formats), value), status::ok);
    EXPECT_EQ(cmio::wire::decodeFormats(value), sourceSource->formats());

    EXPECT_EQ(bus.setPropertyData(src, address(selector::activeFormatIndex), cmio::wire::encodeI32(1)), status::ok);
    EXPECT_EQ(sourceSource->activeIndex, 1);
    ASSERT_EQ(bus.getProperty(src, address(selector::frameDuration), value), status::ok);
    EXPECT_EQ(cmio::wire::decodeTime(value), cm::MediaTime::make(1, 60));

    // A refusal carries the source's own error text; nothing changes.
    EXPECT_EQ(bus.setPropertyData(src, address(selector::activeFormatIndex), cmio::wire::encodeI32(54)), status::refused);
    EXPECT_EQ(bus.lastErrorText(), "unsupported format index 54");
    EXPECT_EQ(sourceSource->activeIndex, 1);
    EXPECT_EQ(sinkSource->activeIndex, 0);

    EXPECT_EQ(bus.setPropertyData(src, address(selector::activeFormatIndex), Bytes{1, 0}), status::badSize);
    EXPECT_EQ(bus.setPropertyData(src, address(selector::name), cmio::wire::encodeString("x")), status::refused);
    EXPECT_EQ(bus.setPropertyData(999, address(selector::activeFormatIndex), cmio::wire::encodeI32(0)), status::badObject);
    EXPECT_EQ(bus.lastErrorText(), "no object 999");
}

struct AlteredCount {
    std::atomic<int> calls{0};
    static void proc(cmio::ObjectID, void* token, void* refCon) {
        if (token) static_cast<AlteredCount*>(refCon)->calls++;
    }
};

struct Consumed {
    cm::SampleBufferRef buffer;
    std::uint64_t sequence = 0;
    bool hasMore = false;
    std::optional<cmio::Error> error;
    std::thread::id thread;
};

// What the relay does once: ask for the next buffer and wait for the completion.
std::optional<Consumed> consumeOne(cmio::ExtensionStream& stream, const cmio::ExtensionClient& client,
                                   std::chrono::milliseconds timeout = 2s) {
    auto result = std::make_shared<std::pair<std::mutex, std::optional<Consumed>>>();
    auto done = std::make_shared<std::condition_variable>();
    stream.consumeSampleBuffer(client, [result, done](cm::SampleBufferRef b, std::uint64_t seq, std::uint32_t,
                                                      bool more, std::optional<cmio::Error> e) {
        {
            std::lock_guard lock(result->first);
            result->second = Consumed{std::move(b), seq, more, std::move(e), std::this_thread::get_id()};
        }
        done->notify_all();
    });
    std::unique_lock lock(result->first);
    done->wait_for(lock, timeout, [&] { return result->second.has_value(); });
    return result->second;
}

TEST_F(CameraBusTest, FeederRoundTripWithAFullQueueAndScheduledOutputs) {
    BusClient feeder(clientOptions());
    std::mutex outputsMutex;
    std::vector<std::uint64_t> outputs;
    feeder.setScheduledOutputHandler([&](cmio::ObjectID stream, const cmio::ScheduledOutput& o) {
        EXPECT_EQ(stream, sinkStream->objectID());
        std::lock_guard lock(outputsMutex);
        outputs.push_back(o.sequenceNumber);
    });
    AlteredCount altered;
    std::shared_ptr<cm::SimpleQueue> queue;
    ASSERT_EQ(feeder.streamCopyBufferQueue(sinkStream->objectID(), &AlteredCount::proc, &altered, queue), status::ok);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->getCapacity(), 8);
    std::shared_ptr<cm::SimpleQueue> again;
    ASSERT_EQ(feeder.streamCopyBufferQueue(sinkStream->objectID(), &AlteredCount::proc, &altered, again), status::ok);
    EXPECT_EQ(again, queue);
    std::shared_ptr<cm::SimpleQueue> none;
    EXPECT_EQ(feeder.streamCopyBufferQueue(sourceStream->objectID(), nullptr, nullptr, none), status::refused);

    ASSERT_EQ(feeder.deviceStartStream(device->objectID(), sinkStream->objectID()), status::ok);
    EXPECT_EQ(log.calls(), (std::vector<std::string>{"connect feeder", "sink authorize feeder test feeder", "sink start"}));

    // Nobody consumes yet: eight fit, the writer's next two are refused and given back.
    auto pool = cv::PixelBufferPool::create(64, 16);
    std::vector<std::shared_ptr<cv::PixelBuffer>> images;
    for (std::uint64_t seq = 1; seq <= 10; ++seq) {
        images.push_back(pool->createPixelBuffer());
        auto f = frame(seq, images.back());
        EXPECT_EQ(queue->enqueue(f), seq <= 8 ? cm::SimpleQueue::ok : cm::SimpleQueue::queueFull) << seq;
        if (seq > 8) {
            EXPECT_EQ(f.use_count(), 1);
        }
    }
    EXPECT_EQ(queue->getCount(), 8);

    auto client = sinkSource->lastAuthorized;
    ASSERT_TRUE(client);
    for (std::uint64_t seq = 1; seq <= 8; ++seq) {
        auto c = consumeOne(*sinkStream, client);
        ASSERT_TRUE(c) << seq;
        ASSERT_FALSE(c->error) << c->error->text;
        EXPECT_EQ(c->sequence, seq);
        EXPECT_EQ(c->hasMore, seq < 8) << seq;
        EXPECT_EQ(c->buffer->attachmentValue<std::uint64_t>(cm::keys::sequenceNumber), seq);
        EXPECT_EQ(c->buffer->presentationTimeStamp(), cm::MediaTime::make(std::int64_t(seq), 30));
        EXPECT_EQ(c->buffer->imageBuffer()->width(), 64);
        sinkStream->notifyScheduledOutputChanged({seq, cm::hostTimeNanos()});
    }
    EXPECT_TRUE(eventually([&] { return queue->getCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return altered.calls == 8; }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(outputsMutex);
        return outputs.size() == 8;
    }));
    std::lock_guard lock(outputsMutex);
    EXPECT_EQ(outputs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(CameraBusTest, ConsumeWaitsForTheNextEnqueueAndFailsOnceTheStreamStops) {
    BusClient feeder(clientOptions());
    std::shared_ptr<cm::SimpleQueue> queue;
    ASSERT_EQ(feeder.streamCopyBufferQueue(sinkStream->objectID(), nullptr, nullptr, queue), status::ok);
    ASSERT_EQ(feeder.deviceStartStream(device->objectID(), sinkStream->objectID()), status::ok);
    auto client = sinkSource->lastAuthorized;

    // Parked until the feeder enqueues; completes on the bus thread.
    std::thread enqueuer([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(queue->enqueue(frame(1, cv::PixelBuffer::create(8, 8))), cm::SimpleQueue::ok);
    });
    auto c = consumeOne(*sinkStream, client);
    enqueuer.join();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->error);
    EXPECT_EQ(c->sequence, 1u);
    EXPECT_FALSE(c->hasMore);
    EXPECT_NE(c->thread, std::this_thread::get_id());

    // A parked request fails with 'stop' when the sink stream stops.
    auto parked = std::async(std::launch::async, [&] { return consumeOne(*sinkStream, client, 3s); });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(feeder.deviceStopStream(device->objectID(), sinkStream->objectID()), status::ok);
    auto failed = parked.get();
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->code, status::stopped);
    EXPECT_FALSE(failed->buffer);
    EXPECT_TRUE(log.waitFor("sink stop"));

    // Never "no buffer and no error": a stopped stream or an unknown client fails at once.
    auto stopped = consumeOne(*sinkStream, client);
    ASSERT_TRUE(stopped && stopped->error);
    EXPECT_EQ(stopped->error->code, status::stopped);
    auto stranger = std::make_shared<cmio::ClientHandle>();
    stranger->id = 12345;
    ASSERT_EQ(feeder.deviceStartStream(device->objectID(), sinkStream->objectID()), status::ok);
    auto unknown = consumeOne(*sinkStream, stranger);
    ASSERT_TRUE(unknown && unknown->error);
    EXPECT_EQ(unknown->error->code, status::stopped);
}

TEST_F(CameraBusTest, FrameCrossesToACameraClientWithoutACopy) {
    BusClient camera(clientOptions(protocol::PeerRole::cameraClient));
    std::mutex mutex;
    std::vector<cmio::dal::ReceivedSample> received;
    camera.setSampleHandler([&](const cmio::dal::ReceivedSample& s) {
        std::lock_guard lock(mutex);
        received.push_back(s);
    });
    ASSERT_EQ(camera.deviceStartStream(device->objectID(), sourceStream->objectID()), status::ok);

    BusClient feeder(clientOptions());
    std::shared_ptr<cm::SimpleQueue> queue;
    ASSERT_EQ(feeder.streamCopyBufferQueue(sinkStream->objectID(), nullptr, nullptr, queue), status::ok);
    ASSERT_EQ(feeder.deviceStartStream(device->objectID(), sinkStream->objectID()), status::ok);

    auto pool = cv::PixelBufferPool::create(320, 180);
    auto image = pool->createPixelBuffer();
    for (std::size_t i = 0; i < image->dataSize(); ++i) image->baseAddress()[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(queue->enqueue(frame(1, image)), cm::SimpleQueue::ok);

    // The relay: consume, then send the very buffer on the source stream.
    auto c = consumeOne(*sinkStream, sinkSource->lastAuthorized);
    ASSERT_TRUE(c && !c->error);
    sourceStream->sendSampleBuffer(c->buffer, 0, 4242);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return received.size() == 1;
    }));
    {
        std::lock_guard lock(mutex);
        const auto& s = received[0];
        EXPECT_EQ(s.stream, sourceStream->objectID());
        EXPECT_EQ(s.hostTimeNs, 4242u);
        EXPECT_EQ(s.sequence, 1u);
        const auto& seen = s.buffer->imageBuffer();
        EXPECT_EQ(inodeOf(seen->fd()), inodeOf(image->fd()));  // the same memfd: no pixel was copied
        EXPECT_FALSE(seen->isWritable());
        EXPECT_EQ(seen->layout(), image->layout());
        ASSERT_NE(seen->data(), nullptr);
        EXPECT_EQ(std::memcmp(seen->data(), image->baseAddress(), image->dataSize()), 0);
        EXPECT_EQ(s.buffer->attachmentValue<std::uint64_t>(cm::keys::sequenceNumber), 1u);
    }
    // The feeder's buffer stays leased while anyone reads it, and comes back after.
    EXPECT_GT(image.use_count(), 1);
    c.reset();
    {
        std::lock_guard lock(mutex);
        received.clear();
    }
    EXPECT_TRUE(eventually([&] { return image.use_count() == 1; }));
    auto raw = image.get();
    image.reset();
    EXPECT_EQ(pool->createPixelBuffer().get(), raw);  // back in the pool for repainting
}

TEST_F(CameraBusTest, ACameraClientHoldingThreeFramesSkipsTheNextOnes) {
    BusClient camera(clientOptions(protocol::PeerRole::cameraClient));
    std::mutex mutex;
    std::vector<cm::SampleBufferRef> held;
    camera.setSampleHandler([&](const cmio::dal::ReceivedSample& s) {
        std::lock_guard lock(mutex);
        held.push_back(s.buffer);
    });
    ASSERT_EQ(camera.deviceStartStream(device->objectID(), sourceStream->objectID()), status::ok);
    auto pool = cv::PixelBufferPool::create(32, 32);
    auto heldCount = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    for (std::uint64_t i = 1; i <= 5; ++i) {
        sourceStream->sendSampleBuffer(frame(i, pool->createPixelBuffer()), 0, i);
        if (i <= 3) {
            ASSERT_TRUE(eventually([&] { return heldCount() == i; })) << i;
        }
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(heldCount(), 3u);
    {
        std::lock_guard lock(mutex);
        held.erase(held.begin());  // releases one frame
    }
    std::this_thread::sleep_for(50ms);
    sourceStream->sendSampleBuffer(frame(6, pool->createPixelBuffer()), 0, 6);
    ASSERT_TRUE(eventually([&] { return heldCount() == 3; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(held.back()->attachmentValue<std::uint64_t>(cm::keys::sequenceNumber), 6u);
    EXPECT_LE(pool->freeCount(), 3u);
}

TEST_F(CameraBusTest, PropertyChangesReachBusAndInProcessClients) {
    BusClient camera(clientOptions(protocol::PeerRole::cameraClient));
    ASSERT_EQ(camera.connect(), status::ok);
    std::mutex mutex;
    std::vector<protocol::PropertyValue> busValues;
    camera.setPropertiesChangedHandler([&](cmio::ObjectID object, const std::vector<protocol::PropertyValue>& values) {
        EXPECT_EQ(object, sourceStream->objectID());
        std::lock_guard lock(mutex);
        busValues = values;
    });
    std::optional<cmio::StreamProperties> localSeen;
    cmio::LocalClient::Handlers handlers;
    handlers.propertiesChanged = [&](const std::shared_ptr<cmio::ExtensionStream>& s, const cmio::StreamProperties& p) {
        EXPECT_EQ(s, sourceStream);
        std::lock_guard lock(mutex);
        localSeen = p;
    };
    auto local = std::get<std::shared_ptr<cmio::LocalClient>>(provider->connectLocalClient("pipewire", "pw", handlers));

    cmio::StreamProperties changed;
    changed.activeFormatIndex = 3;
    changed.frameDuration = cm::MediaTime::make(1, 60);
    sourceStream->notifyPropertiesChanged(changed);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return busValues.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(busValues[0].selector, selector::activeFormatIndex);
    EXPECT_EQ(cmio::wire::decodeI32(busValues[0].data), 3);
    EXPECT_EQ(busValues[1].selector, selector::frameDuration);
    EXPECT_EQ(cmio::wire::decodeTime(busValues[1].data), cm::MediaTime::make(1, 60));
    EXPECT_EQ(localSeen, changed);
}

// The extension goes away under a running feeder, then comes back as a new launch.
TEST_F(CameraBusTest, ExtensionGoneInvalidatesTheQueueAndARelaunchIsFoundAgain) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    auto options = clientOptions();
    options.clock = clock;
    BusClient feeder(options);
    std::shared_ptr<cm::SimpleQueue> queue;
    ASSERT_EQ(feeder.streamCopyBufferQueue(sinkStream->objectID(), nullptr, nullptr, queue), status::ok);
    ASSERT_EQ(feeder.deviceStartStream(device->objectID(), sinkStream->objectID()), status::ok);
    auto image = cv::PixelBuffer::create(16, 16);
    ASSERT_EQ(queue->enqueue(frame(1, image)), cm::SimpleQueue::ok);
    auto oldDevice = device->objectID();
    auto oldGeneration = provider->generation();

    provider->stopService();
    EXPECT_TRUE(log.waitFor("sink stop"));
    ASSERT_TRUE(eventually([&] { return queue->isInvalidated(); }));
    EXPECT_EQ(queue->enqueue(frame(2, image)), cm::SimpleQueue::queueInvalidated);
    EXPECT_EQ(queue->getCount(), 0);
    EXPECT_TRUE(eventually([&] { return image.use_count() == 1; }));  // queue entry and lease given back

    auto started = std::chrono::steady_clock::now();
    std::uint32_t size = 0;
    EXPECT_EQ(feeder.getPropertyDataSize(cmio::systemObject, address(selector::devices), size), status::stopped);
    EXPECT_EQ(feeder.deviceStartStream(oldDevice, sinkStream->objectID()), status::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);  // fails at once, no waiting

    provider.reset();
    startProvider();
    // Within a second of the last attempt nothing is tried; after it, the new launch answers.
    EXPECT_EQ(feeder.getPropertyDataSize(cmio::systemObject, address(selector::devices), size), status::stopped);
    clock->advance(1s);
    auto devices = idList(feeder, cmio::systemObject, selector::devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], device->objectID());
    EXPECT_NE(feeder.generation(), oldGeneration);
    std::shared_ptr<cm::SimpleQueue> fresh;
    ASSERT_EQ(feeder.streamCopyBufferQueue(sinkStream->objectID(), nullptr, nullptr, fresh), status::ok);
    EXPECT_NE(fresh, queue);
    EXPECT_FALSE(fresh->isInvalidated());
}

// A server that takes the connection and answers HELLO but nothing else.
class SilentServer {
public:
    explicit SilentServer(const std::filesystem::path& path, bool answerHello) {
        listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_.get(), 4), 0);
        thread_ = std::thread([this, answerHello] {
            for (;;) {
                pollfd p{listen_.get(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) {
                    if (stop_) return;
                    continue;
                }
                cv::UniqueFd c(::accept(listen_.get(), nullptr, nullptr));
                if (answerHello) {
                    std::uint8_t buffer[protocol::maxPacketSize];
                    ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
                    auto decoded = protocol::decode(ByteView(buffer, std::size_t(std::max<ssize_t>(n, 0))), {});
                    if (auto* packet = std::get_if<protocol::Packet>(&decoded)) {
                        auto ok = protocol::encode(packet->requestId, protocol::HelloOk{1, 99});
                        ::send(c.get(), ok.data(), ok.size(), MSG_NOSIGNAL);
                    }
                }
                accepted_.push_back(std::move(c));
            }
        });
    }
    ~SilentServer() {
        stop_ = true;
        thread_.join();
    }

private:
    cv::UniqueFd listen_;
    std::vector<cv::UniqueFd> accepted_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CameraBusDeadline, AHungExtensionCostsOneDeadlineThenCallsFailFast) {
    auto dir = makeTempDir();
    auto path = dir / "silent.sock";
    SilentServer server(path, true);
    auto clock = std::make_shared<dispatch::ManualClock>();
    cmio::dal::BusClientOptions options;
    options.socketPath = path;
    options.deadline = 100ms;
    options.clock = clock;
    BusClient feeder(options);
    ASSERT_EQ(feeder.connect(), status::ok);
    EXPECT_EQ(feeder.generation(), 99u);

    auto started = std::chrono::steady_clock::now();
    std::uint32_t size = 0;
    EXPECT_EQ(feeder.getPropertyDataSize(cmio::systemObject, address(selector::devices), size), status::timeout);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 100ms);
    EXPECT_FALSE(feeder.isConnected());  // the late answer can no longer confuse a later call

    started = std::chrono::steady_clock::now();
    EXPECT_EQ(feeder.deviceStartStream(2, 3), status::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
    clock->advance(1s);
    EXPECT_EQ(feeder.deviceStartStream(2, 3), status::timeout);  // a new attempt, the same silence
    std::filesystem::remove_all(dir);
}

TEST(CameraBusDeadline, NoAnswerToHelloIsATimeoutAndNoSocketIsAStop) {
    auto dir = makeTempDir();
    cmio::dal::BusClientOptions options;
    options.socketPath = dir / "silent.sock";
    options.deadline = 100ms;
    {
        SilentServer server(*options.socketPath, false);
        BusClient client(options);
        EXPECT_EQ(client.connect(), status::timeout);
    }
    std::filesystem::remove(*options.socketPath);
    BusClient client(options);
    EXPECT_EQ(client.connect(), status::stopped);
    EXPECT_NE(client.lastErrorText().find("cannot reach the camera extension"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::cmiotest

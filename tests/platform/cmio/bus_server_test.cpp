// The server's side of the camera bus: what it does with bytes and peers it cannot
// trust, and how the framework counts starts, stops and clients.
#include "bus_test_support.hpp"

#include "platform/cmio/framework.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/oslog/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

namespace orvane::cmiotest {
namespace {

namespace status = cmio::status;
namespace selector = cmio::selector;
using cmio::dal::BusClient;

int openFdCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

Bytes withLength(Bytes b, std::uint32_t length) {
    std::memcpy(b.data(), &length, 4);
    return b;
}

Bytes patched(Bytes b, std::size_t at, std::vector<std::uint8_t> with) {
    std::copy(with.begin(), with.end(), b.begin() + at);
    return b;
}

protocol::GetSize devicesSize() { return protocol::GetSize{{cmio::systemObject, {selector::devices, cmio::scopeGlobal, 0}}}; }

cv::UniqueFd sealedMemfd(std::size_t size) {
    cv::UniqueFd fd(::memfd_create("orvane-raw-peer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(fd.get(), off_t(size)), 0);
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    return fd;
}

using CameraBusServerTest = BusFixture;

TEST_F(CameraBusServerTest, MalformedPacketsCloseOnlyThatPeer) {
    oslog::ScopedLogCapture capture;
    auto getSize = protocol::encode(9, devicesSize());
    auto announce = protocol::encode(0, protocol::BufAnnounce{0, {4, 4, 64, cv::pixelFormat32BGRA, 0, 256}});
    Bytes longName = protocol::encode(1, protocol::Hello{1, 1, protocol::PeerRole::feeder, std::string(1024, 'n')});
    longName.insert(longName.begin() + protocol::headerSize + 8 + 1024, 'n');  // one byte over
    longName = patched(longName, protocol::headerSize + 8, {0x01, 0x04});      // length field 1025
    longName = withLength(longName, std::uint32_t(longName.size()));

    struct Case {
        const char* name;
        bool helloFirst;
        Bytes bytes;
        int fds;  // memfds sent with the packet
        const char* text;
    };
    const Case cases[] = {
        {"shorter than a header", true, Bytes(getSize.begin(), getSize.begin() + 12), 0,
         "packet of 12 bytes is shorter than its header"},
        {"length field is not the size", true, withLength(getSize, 31), 0,
         "length field 31 does not match the packet size 32"},
        {"unknown version", true, patched(getSize, 4, {9}), 0, "unknown protocol version 9"},
        {"descriptor on a message that takes none", true, patched(getSize, 12, {1}), 1,
         "descriptors on GET_SIZE, which takes none"},
        {"announced descriptor missing", true, announce, 0, "header announces 1 descriptors, 0 arrived"},
        {"more descriptors than the header says", true, announce, 2, "header announces 1 descriptors, 2 arrived"},
        {"control data cut (MSG_CTRUNC)", true, getSize, 12, "control data truncated (too many descriptors)"},
        {"short body", true, withLength(Bytes(getSize.begin(), getSize.end() - 4), 28), 0, "short body for GET_SIZE"},
        {"string over 1024 bytes", false, longName, 0, "string longer than 1024 bytes"},
        {"request before HELLO", false, getSize, 0, "GET_SIZE before HELLO"},
        {"second HELLO", true, protocol::encode(2, protocol::Hello{}), 0, "second HELLO"},
        {"a server's message", true, protocol::encode(0, protocol::Sample{}), 0, "SAMPLE is not a message for the server"},
    };
    int baseline = openFdCount();
    for (const auto& c : cases) {
        RawPeer peer(socketPath);
        ASSERT_TRUE(peer.connected()) << c.name;
        if (c.helloFirst) {
            ASSERT_TRUE(peer.hello()) << c.name;
        }
        std::vector<cv::UniqueFd> owned;
        std::vector<int> fds;
        for (int i = 0; i < c.fds; ++i) {
            owned.push_back(sealedMemfd(256));
            fds.push_back(owned.back().get());
        }
        ASSERT_TRUE(peer.sendRaw(c.bytes, fds)) << c.name;
        owned.clear();
        auto error = peer.receiveA<protocol::ErrorMessage>();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->status, status::protocolError) << c.name;
        EXPECT_EQ(error->text, c.text) << c.name;
        EXPECT_TRUE(peer.closedByServer()) << c.name;
    }
    // Every descriptor that came with a refused packet was closed.
    EXPECT_TRUE(eventually([&] { return openFdCount() == baseline; })) << openFdCount() << " vs " << baseline;
    EXPECT_TRUE(capture.sink().contains("camera bus client 2: packet of 12 bytes is shorter than its header"));

    // An unknown type in this version is answered and the connection stays.
    RawPeer peer(socketPath);
    ASSERT_TRUE(peer.hello());
    ASSERT_TRUE(peer.sendRaw(patched(getSize, 6, {77})));
    auto error = peer.receiveA<protocol::ErrorMessage>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, status::refused);
    EXPECT_EQ(error->requestId, 9u);
    EXPECT_EQ(error->text, "unknown message type 77");
    auto reply = peer.ask(devicesSize());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::ok);

    BusClient bus(clientOptions());  // the server kept serving through all of it
    std::uint32_t size = 0;
    EXPECT_EQ(bus.getPropertyDataSize(cmio::systemObject, {selector::devices}, size), status::ok);
    EXPECT_EQ(size, 4u);
}

TEST_F(CameraBusServerTest, BadBuffersAreRefusedBeforeUseAndTheConnectionStays) {
    RawPeer peer(socketPath);
    ASSERT_TRUE(peer.hello());
    auto queue = peer.ask(protocol::CopyQueue{sinkStream->objectID()});
    ASSERT_TRUE(queue && queue->status == status::ok);
    auto queueId = (*cmio::wire::decodeU32Array(queue->data))[0];

    constexpr auto bgra = cv::pixelFormat32BGRA;
    struct Case {
        const char* name;
        std::uint32_t index;
        cv::PixelBufferLayout layout;
        bool sealed;
        std::size_t fileSize;
        const char* text;
    };
    const Case cases[] = {
        {"other pixel format", 0, {4, 4, 64, cv::fourCharCode("420v"), 0, 256}, true, 256,
         "buffer 0 refused: pixel format 0x34323076 is not BGRA"},
        {"stride below 4 x width", 0, {32, 4, 64, bgra, 0, 256}, true, 256,
         "buffer 0 refused: bytes per row 64 below 4 x width 32"},
        {"picture past the memfd", 0, {4, 8, 64, bgra, 0, 512}, true, 256,
         "buffer 0 refused: picture ends at byte 512, past the file's 256 bytes"},
        {"offset + size overflows", 0, {4, 4, 64, bgra, ~std::uint64_t(0) - 8, 256}, true, 256,
         "buffer 0 refused: offset + byte size overflows"},
        {"memfd not sealed", 0, {4, 4, 64, bgra, 0, 256}, false, 256,
         "buffer 0 refused: memfd is not sealed against shrinking"},
        {"index outside the space", 64, {4, 4, 64, bgra, 0, 256}, true, 256, "buffer 64 refused: index outside 0…63"},
    };
    for (const auto& c : cases) {
        cv::UniqueFd fd(::memfd_create("orvane-raw-peer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        ASSERT_EQ(::ftruncate(fd.get(), off_t(c.fileSize)), 0);
        if (c.sealed) {
            ASSERT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
        }
        ASSERT_TRUE(peer.send(0, protocol::BufAnnounce{c.index, c.layout}, {fd.get()})) << c.name;
        auto error = peer.receiveA<protocol::ErrorMessage>();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->status, status::badBuffer) << c.name;
        EXPECT_EQ(error->text, c.text) << c.name;
    }
    // Nothing was registered: an ENQUEUE naming that index is refused, as is an unknown queue.
    ASSERT_TRUE(peer.send(0, protocol::Enqueue{queueId, 0, 11, 0, {}, {}}));
    auto rejected = peer.receiveA<protocol::EnqueueRejected>();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->sequence, 11u);
    EXPECT_EQ(rejected->status, status::badBuffer);
    ASSERT_TRUE(peer.send(0, protocol::Enqueue{queueId + 100, 0, 12, 0, {}, {}}));
    rejected = peer.receiveA<protocol::EnqueueRejected>();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->status, status::badObject);

    // A good buffer: a peer that ignores the queue's count is stopped at eight waiting entries.
    auto buffer = cv::PixelBuffer::create(4, 4);
    ASSERT_TRUE(peer.send(0, protocol::BufAnnounce{0, buffer->layout()}, {buffer->fd()}));
    ASSERT_TRUE(peer.send(0, protocol::BufAnnounce{0, buffer->layout()}, {buffer->fd()}));
    auto twice = peer.receiveA<protocol::ErrorMessage>();
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->text, "buffer 0 refused: index already announced");
    for (std::uint64_t seq = 1; seq <= 9; ++seq)
        ASSERT_TRUE(peer.send(0, protocol::Enqueue{queueId, 0, seq, 0, cm::MediaTime::make(1, 30), {}}));
    rejected = peer.receiveA<protocol::EnqueueRejected>();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->sequence, 9u);
    EXPECT_EQ(rejected->status, status::full);
    auto reply = peer.ask(devicesSize());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::ok);
}

// Bus peers must be the camera's own user (the directory's 0700 is the first wall;
// SO_PEERCRED the second, for a socket handed over by a service manager or a loosened
// directory). As root, a child that drops to another uid is a real other user.
TEST_F(CameraBusServerTest, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    oslog::ScopedLogCapture capture;
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socketPath.parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        RawPeer peer(socketPath);
        if (!peer.connected()) ::_exit(11);
        if (peer.hello()) ::_exit(12);  // let in
        if (!peer.lastError || peer.lastError->status != status::permission) ::_exit(13);
        ::_exit(peer.closedByServer() ? 0 : 14);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_EQ(log.count("connect feeder"), 0);  // never reached the extension's sources
    EXPECT_TRUE(capture.sink().contains("refused a camera bus peer of uid 65534"));
}

// The same credential check at its seam, whoever runs the test: our own uid is made the
// stranger.
TEST_F(CameraBusServerTest, TheCredentialCheckRefusesAnyOtherUid) {
    provider->stopService();
    provider.reset();
    cmio::ServiceOptions options;
    options.allowedUid = ::geteuid() + 1;
    startProvider(options);
    BusClient client(clientOptions());
    EXPECT_EQ(client.connect(), status::permission);
    EXPECT_NE(client.lastErrorText().find("is not the camera's user"), std::string::npos);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(log.count("connect feeder"), 0);
}

// A feeder that dies mid-stream (SIGKILL, no goodbye): its start is undone, what it
// queued and announced is let go, and the server goes on serving.
TEST_F(CameraBusServerTest, AFeederThatVanishesMidStream) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    auto sinkID = sinkStream->objectID();
    auto deviceID = device->objectID();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // a raw feeder, single-threaded
        RawPeer peer(socketPath);
        if (!peer.hello()) ::_exit(1);
        auto q = peer.ask(protocol::CopyQueue{sinkID});
        if (!q || q->status != 0) ::_exit(2);
        auto queueId = (*cmio::wire::decodeU32Array(q->data))[0];
        auto started = peer.ask(protocol::Start{deviceID, sinkID});
        if (!started || started->status != 0) ::_exit(3);
        auto buffer = cv::PixelBuffer::create(8, 2);
        buffer->baseAddress()[0] = 0xAB;
        peer.send(0, protocol::BufAnnounce{0, buffer->layout()}, {buffer->fd()});
        for (std::uint64_t seq = 1; seq <= 3; ++seq) peer.send(0, protocol::Enqueue{queueId, 0, seq, 0, {}, {}});
        (void)peer.ask(devicesSize());  // everything above has been read
        char go = 'r';
        [[maybe_unused]] auto n = ::write(ready[1], &go, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    ASSERT_TRUE(log.waitFor("sink start"));
    auto client = sinkSource->lastAuthorized;

    std::mutex mutex;
    cm::SampleBufferRef first;
    sinkStream->consumeSampleBuffer(client, [&](cm::SampleBufferRef b, std::uint64_t, std::uint32_t, bool, auto) {
        std::lock_guard lock(mutex);
        first = std::move(b);
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return first != nullptr;
    }));
    std::shared_ptr<const cv::PixelBuffer> image;
    {
        std::lock_guard lock(mutex);
        image = first->imageBuffer();
    }
    EXPECT_EQ(image.use_count(), 5);  // the connection's table, three queued samples, and ours here

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(log.waitFor("sink stop"));
    EXPECT_TRUE(log.waitFor("disconnect feeder"));
    EXPECT_TRUE(eventually([&] { return image.use_count() == 2; }));  // only the sample we hold and this copy
    ASSERT_NE(image->data(), nullptr);
    EXPECT_EQ(image->data()[0], 0xAB);  // a buffer still held stays readable after its writer died

    std::optional<cmio::Error> error;
    sinkStream->consumeSampleBuffer(client, [&](cm::SampleBufferRef, std::uint64_t, std::uint32_t, bool, auto e) {
        std::lock_guard lock(mutex);
        error = e;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return error.has_value();
    }));
    EXPECT_EQ(error->code, status::stopped);

    BusClient bus(clientOptions());
    std::string name;
    EXPECT_EQ(bus.getPropertyString(deviceID, {selector::name}, name), status::ok);
    EXPECT_EQ(name, "Orvane");
}

// A camera client that dies holding frames: its leases end, the pool gets them back.
TEST_F(CameraBusServerTest, ACameraClientThatVanishesHoldingFrames) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    auto sourceID = sourceStream->objectID();
    auto deviceID = device->objectID();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RawPeer peer(socketPath);
        if (!peer.hello(protocol::PeerRole::cameraClient)) ::_exit(1);
        auto started = peer.ask(protocol::Start{deviceID, sourceID});
        if (!started || started->status != 0) ::_exit(2);
        char go = 's';
        [[maybe_unused]] auto n = ::write(ready[1], &go, 1);
        if (!peer.receiveA<protocol::Sample>(5s)) ::_exit(3);  // and never release it
        go = 'g';
        n = ::write(ready[1], &go, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    auto pool = cv::PixelBufferPool::create(16, 16);
    auto image = pool->createPixelBuffer();
    sourceStream->sendSampleBuffer(frame(1, image), 0, 1);
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(image.use_count(), 2);  // leased by the client's unreleased SAMPLE

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(log.waitFor("source stop"));
    EXPECT_TRUE(eventually([&] { return image.use_count() == 1; }));
    EXPECT_TRUE(log.waitFor("disconnect camera"));
}

TEST_F(CameraBusServerTest, StartAndStopAreCountedOverEveryKindOfClient) {
    auto dev = device->objectID();
    auto src = sourceStream->objectID();
    auto a = std::make_unique<BusClient>(clientOptions(protocol::PeerRole::cameraClient));
    BusClient b(clientOptions(protocol::PeerRole::cameraClient));
    std::mutex mutex;
    std::vector<cm::SampleBuffer*> localSamples;
    cmio::LocalClient::Handlers handlers;
    handlers.sample = [&](const std::shared_ptr<cmio::ExtensionStream>&, const cm::SampleBufferRef& s, std::uint32_t, std::uint64_t) {
        std::lock_guard lock(mutex);
        localSamples.push_back(s.get());
    };
    auto connected = provider->connectLocalClient("pipewire", "PipeWire", handlers);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<cmio::LocalClient>>(connected));
    auto local = std::get<std::shared_ptr<cmio::LocalClient>>(connected);
    EXPECT_EQ(local->client()->kind, "pipewire");

    ASSERT_EQ(a->deviceStartStream(dev, src), status::ok);
    ASSERT_EQ(b.deviceStartStream(dev, src), status::ok);
    ASSERT_EQ(b.deviceStartStream(dev, src), status::ok);  // again: authorised again, not started again
    ASSERT_EQ(local->startStream(sourceStream), std::nullopt);
    EXPECT_EQ(log.count("source start"), 1);
    EXPECT_EQ(log.count("source authorize camera test camera"), 3);
    EXPECT_EQ(log.count("source authorize pipewire PipeWire"), 1);

    // The in-process client gets the very object that was sent.
    auto sample = frame(1, cv::PixelBuffer::create(4, 4));
    sourceStream->sendSampleBuffer(sample, 0, 1);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(localSamples, (std::vector<cm::SampleBuffer*>{sample.get()}));
    }

    ASSERT_EQ(b.deviceStopStream(dev, src), status::ok);
    ASSERT_EQ(b.deviceStopStream(dev, src), status::ok);  // not a starter any more: nothing
    a.reset();                                            // leaving counts as stopping
    ASSERT_TRUE(log.waitFor("disconnect camera"));
    EXPECT_EQ(log.count("source stop"), 0);
    local->disconnect();
    EXPECT_EQ(log.count("source stop"), 1);
    EXPECT_EQ(log.count("disconnect pipewire"), 1);
    EXPECT_EQ(local->startStream(sourceStream), (cmio::Error{status::stopped, "the client is disconnected"}));

    // Refusals: not authorised, and a stream that is not on the device named.
    sourceSource->authorize = false;
    EXPECT_EQ(b.deviceStartStream(dev, src), status::refused);
    EXPECT_EQ(b.lastErrorText(), "not authorized to start the stream");
    EXPECT_EQ(b.deviceStartStream(dev + 1, src), status::badObject);
    EXPECT_EQ(log.count("source start"), 1);
}

// Sockets that connect and never say HELLO: each is closed ('time') once the deadline has
// passed, and while the server is full of them a client that says HELLO still gets in,
// in the slot of the longest silent one. Clients that said HELLO keep their slots.
TEST_F(CameraBusServerTest, SilentPeersNeverLockOutTheCamerasClients) {
    using cmio::detail::helloDeadline;
    using cmio::detail::maxConnections;
    auto expectTimedOut = [](RawPeer& peer, std::chrono::milliseconds within) {
        auto error = peer.receiveA<protocol::ErrorMessage>(within);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status, status::timeout);
        EXPECT_TRUE(peer.closedByServer());
    };
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (std::size_t i = 0; i < maxConnections; ++i) {
        silent.push_back(std::make_unique<RawPeer>(socketPath));
        ASSERT_TRUE(silent.back()->connected());
    }
    RawPeer early(socketPath);
    ASSERT_TRUE(early.hello()) << "a client was locked out by silent sockets";
    expectTimedOut(*silent.front(), 2s);
    for (std::size_t i = 1; i < silent.size(); ++i) expectTimedOut(*silent[i], helloDeadline + 10s);
    ASSERT_TRUE(early.ask(devicesSize())) << "the client that said HELLO lost its slot";

    // Every slot held by a client that said HELLO: the next one is refused as full.
    std::vector<std::unique_ptr<RawPeer>> talking;
    for (std::size_t i = 1; i < maxConnections; ++i) {
        talking.push_back(std::make_unique<RawPeer>(socketPath));
        ASSERT_TRUE(talking.back()->hello());
    }
    RawPeer late(socketPath);
    auto refusal = late.receiveA<protocol::ErrorMessage>();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, status::full);
    ASSERT_TRUE(early.ask(devicesSize()));
    ASSERT_TRUE(talking.back()->ask(devicesSize()));
}

TEST_F(CameraBusServerTest, AClientTheProviderSourceRefusesIsTurnedAway) {
    providerSource->refuseClients = cmio::Error{status::refused, "no clients today"};
    BusClient client(clientOptions());
    EXPECT_EQ(client.connect(), status::refused);
    EXPECT_EQ(client.lastErrorText(), "no clients today");
    auto local = provider->connectLocalClient("pipewire", "PipeWire", {});
    ASSERT_TRUE(std::holds_alternative<cmio::Error>(local));
    EXPECT_EQ(std::get<cmio::Error>(local).text, "no clients today");
    EXPECT_EQ(log.count("disconnect feeder"), 0);  // never connected, so never disconnected
}

TEST(CameraExtensionObjects, DevicesAndStreamsAreAddedOnceAndOnlyBeforeTheServiceStarts) {
    auto dir = makeTempDir();
    CallLog log;
    auto source = std::make_shared<FakeProviderSource>(log);
    auto provider = cmio::ExtensionProvider::make(source);
    auto device = cmio::ExtensionDevice::make("Orvane", cmio::Uuid::random(), std::nullopt, {});
    auto other = cmio::ExtensionDevice::make("Other", cmio::Uuid::random(), std::nullopt, {});
    auto stream = cmio::ExtensionStream::make("s", cmio::Uuid::random(), cmio::StreamDirection::source,
                                              cmio::ClockType::hostTime, {});
    EXPECT_EQ(device->objectID(), 0u);
    EXPECT_EQ(device->addStream(stream), std::nullopt);
    EXPECT_EQ(other->addStream(stream)->text, "the stream is already on a device");
    EXPECT_EQ(provider->addDevice(device), std::nullopt);
    EXPECT_EQ(provider->addDevice(device)->text, "the device is already added");
    EXPECT_GE(device->objectID(), 2u);
    EXPECT_GE(stream->objectID(), 2u);
    EXPECT_NE(device->objectID(), stream->objectID());

    cmio::ServiceOptions options;
    options.socketPath = dir / "orvanecam" / "camera-bus.sock";
    cmio::ExtensionProvider::startService(provider, options);
    EXPECT_EQ(provider->addDevice(other)->text, "devices cannot be added after the service started");
    auto late = cmio::ExtensionStream::make("late", cmio::Uuid::random(), cmio::StreamDirection::sink,
                                            cmio::ClockType::hostTime, {});
    EXPECT_EQ(device->addStream(late)->text, "streams cannot be added after the service started");
    EXPECT_THROW(cmio::ExtensionProvider::startService(provider, options), cmio::ServiceError);
    provider->stopService();
    std::filesystem::remove_all(dir);
}

TEST(CameraExtensionObjects, PublishersStartAfterTheBusAndStopBeforeIt) {
    struct Recording : cmio::Publisher {
        Recording(CallLog& log, std::string name) : log(log), name(std::move(name)) {}
        void start(const std::shared_ptr<cmio::ExtensionProvider>& provider) override {
            // The bus is up: an in-process client can connect from here.
            auto client = provider->connectLocalClient("pipewire", name, {});
            log.add(name + (std::holds_alternative<std::shared_ptr<cmio::LocalClient>>(client) ? " start" : " no bus"));
        }
        void stop() override { log.add(name + " stop"); }
        CallLog& log;
        std::string name;
    };
    auto dir = makeTempDir();
    CallLog log;
    auto source = std::make_shared<FakeProviderSource>(log);
    auto provider = cmio::ExtensionProvider::make(source);
    provider->addPublisher(std::make_shared<Recording>(log, "a"));
    provider->addPublisher(std::make_shared<Recording>(log, "b"));
    cmio::ServiceOptions options;
    options.socketPath = dir / "orvanecam" / "camera-bus.sock";
    cmio::ExtensionProvider::startService(provider, options);
    provider->stopService();
    EXPECT_EQ(log.calls(), (std::vector<std::string>{"connect pipewire", "a start", "disconnect pipewire", "connect pipewire",
                                                     "b start", "disconnect pipewire", "b stop", "a stop"}));
    std::filesystem::remove_all(dir);
}

TEST(CameraExtensionObjects, FatalErrorLogsThenAborts) {
    EXPECT_DEATH(cmio::fatalError("OrvaneCam: failed to add the streams: duplicate"),
                 "Fatal error: OrvaneCam: failed to add the streams: duplicate");
}

}  // namespace
}  // namespace orvane::cmiotest

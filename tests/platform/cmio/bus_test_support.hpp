#pragma once
// Fakes of the extension's sources, a raw peer that speaks bytes to the bus, and a
// fixture that runs a real provider on a socket in a temporary directory.

#include "platform/cmio/bus_client.hpp"
#include "platform/cmio/extension.hpp"
#include "platform/cmio/protocol.hpp"
#include "platform/cmio/socket.hpp"
#include "platform/corevideo/pixel_buffer.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::cmiotest {

using namespace std::chrono_literals;
namespace protocol = cmio::protocol;

// Calls the fakes saw, in order; tests wait for the ones that arrive on other threads.
class CallLog {
public:
    void add(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
    }
    bool waitFor(const std::string& call, int times = 1, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::count(calls_.begin(), calls_.end(), call) >= times;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

class FakeProviderSource : public cmio::ProviderSource {
public:
    explicit FakeProviderSource(CallLog& log) : log_(log) {}
    std::optional<cmio::Error> connectClient(const cmio::ExtensionClient& client) override {
        log_.add("connect " + client->kind);
        return refuseClients;
    }
    void disconnectClient(const cmio::ExtensionClient& client) override { log_.add("disconnect " + client->kind); }
    cmio::PropertyKeys availableProperties() override { return {cmio::PropertyKey::providerManufacturer}; }
    std::variant<cmio::ProviderProperties, cmio::Error> providerPropertiesForProperties(const cmio::PropertyKeys& keys) override {
        cmio::ProviderProperties p;
        if (keys.count(cmio::PropertyKey::providerManufacturer)) p.manufacturer = "Orvane";
        return p;
    }
    std::optional<cmio::Error> setProviderProperties(const cmio::ProviderProperties&) override { return std::nullopt; }

    std::optional<cmio::Error> refuseClients;

private:
    CallLog& log_;
};

class FakeDeviceSource : public cmio::DeviceSource {
public:
    cmio::PropertyKeys availableProperties() override { return {cmio::PropertyKey::deviceModel}; }
    std::variant<cmio::DeviceProperties, cmio::Error> devicePropertiesForProperties(const cmio::PropertyKeys& keys) override {
        cmio::DeviceProperties p;
        if (keys.count(cmio::PropertyKey::deviceModel)) p.model = "Orvane Virtual Camera";
        return p;
    }
    std::optional<cmio::Error> setDeviceProperties(const cmio::DeviceProperties&) override { return std::nullopt; }
};

inline cmio::StreamFormat bgraFormat(int width, int height, int fps) {
    cmio::StreamFormat f;
    f.formatDescription = *cm::VideoFormatDescription::make(cv::pixelFormat32BGRA, width, height);
    f.minFrameDuration = f.maxFrameDuration = cm::MediaTime::make(1, fps);
    return f;
}

class FakeStreamSource : public cmio::StreamSource {
public:
    FakeStreamSource(CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    std::vector<cmio::StreamFormat> formats() override {
        return {bgraFormat(1280, 720, 30), bgraFormat(1280, 720, 60), bgraFormat(720, 1280, 30)};
    }
    cmio::PropertyKeys availableProperties() override {
        return {cmio::PropertyKey::streamActiveFormatIndex, cmio::PropertyKey::streamFrameDuration};
    }
    std::variant<cmio::StreamProperties, cmio::Error> streamPropertiesForProperties(const cmio::PropertyKeys& keys) override {
        cmio::StreamProperties p;
        if (keys.count(cmio::PropertyKey::streamActiveFormatIndex)) p.activeFormatIndex = activeIndex.load();
        if (keys.count(cmio::PropertyKey::streamFrameDuration)) p.frameDuration = formats()[activeIndex].minFrameDuration;
        return p;
    }
    std::optional<cmio::Error> setStreamProperties(const cmio::StreamProperties& p) override {
        if (p.activeFormatIndex) {
            log_.add(name_ + " set " + std::to_string(*p.activeFormatIndex));
            if (*p.activeFormatIndex < 0 || *p.activeFormatIndex >= 3)
                return cmio::Error{cmio::status::refused, "unsupported format index " + std::to_string(*p.activeFormatIndex)};
            activeIndex = *p.activeFormatIndex;
        }
        return std::nullopt;
    }
    bool authorizedToStartStream(const cmio::ExtensionClient& client) override {
        log_.add(name_ + " authorize " + client->kind + " " + client->name);
        lastAuthorized = client;
        return authorize;
    }
    std::optional<cmio::Error> startStream() override {
        log_.add(name_ + " start");
        return std::nullopt;
    }
    std::optional<cmio::Error> stopStream() override {
        log_.add(name_ + " stop");
        return std::nullopt;
    }

    std::atomic<int> activeIndex{0};
    std::atomic<bool> authorize{true};
    cmio::ExtensionClient lastAuthorized;  // client queue only; read after a waitFor

private:
    CallLog& log_;
    std::string name_;
};

// A peer on a blocking socket that writes and reads packets as bytes, for what a
// well-behaved client never sends. Uses no threads, so a forked child may use it.
class RawPeer {
public:
    explicit RawPeer(const std::filesystem::path& path) {
        fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }

    // Sends bytes as one packet with the given descriptors.
    bool sendRaw(ByteView bytes, const std::vector<int>& fds = {}) {
        iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
        if (!fds.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        return ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    bool send(std::uint32_t requestId, const protocol::Message& message, const std::vector<int>& fds = {}) {
        return sendRaw(protocol::encode(requestId, message), fds);
    }

    // The next packet within the timeout; absent at end of stream or timeout.
    std::optional<protocol::Packet> receive(std::chrono::milliseconds timeout = 2s) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
        cmio::bus::ReceivedPacket received;
        if (cmio::bus::receivePacket(fd_.get(), received) != cmio::bus::ReceiveStatus::packet) return std::nullopt;
        auto decoded = protocol::decode(received.bytes, received.info);
        if (auto* packet = std::get_if<protocol::Packet>(&decoded)) {
            lastFds_ = std::move(received.fds);
            return *packet;
        }
        return std::nullopt;
    }
    // The next packet of type T, skipping others (announces, notifications).
    template <typename T>
    std::optional<T> receiveA(std::chrono::milliseconds timeout = 2s) {
        for (;;) {
            auto p = receive(timeout);
            if (!p) return std::nullopt;
            if (auto* m = std::get_if<T>(&p->message)) return *m;
        }
    }
    // True once the server closed the connection (reads past what is still queued).
    bool closedByServer(std::chrono::milliseconds timeout = 2s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buffer[protocol::maxPacketSize];
            ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0 && errno != EAGAIN) return true;
        }
        return false;
    }

    // HELLO and its answer; the generation, or absent when refused.
    std::optional<std::uint64_t> hello(protocol::PeerRole role = protocol::PeerRole::feeder) {
        // A refusing server may have answered and closed already: read its answer anyway.
        send(1, protocol::Hello{1, 1, role, "raw"});
        auto p = receive();
        if (!p) return std::nullopt;
        if (auto* ok = std::get_if<protocol::HelloOk>(&p->message)) return ok->generation;
        if (auto* e = std::get_if<protocol::ErrorMessage>(&p->message)) lastError = *e;
        return std::nullopt;
    }
    // A request and its REPLY.
    std::optional<protocol::Reply> ask(const protocol::Message& message) {
        auto id = nextId_++;
        if (!send(id, message)) return std::nullopt;
        for (;;) {
            auto p = receive();
            if (!p) return std::nullopt;
            if (auto* r = std::get_if<protocol::Reply>(&p->message); r && p->requestId == id) return *r;
        }
    }

    std::optional<protocol::ErrorMessage> lastError;
    std::vector<cv::UniqueFd>& lastFds() { return lastFds_; }

private:
    cv::UniqueFd fd_;
    bool connected_ = false;
    std::uint32_t nextId_ = 100;
    std::vector<cv::UniqueFd> lastFds_;
};

inline std::filesystem::path makeTempDir() {
    char pattern[] = "/tmp/orvane-bus-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

inline ino_t inodeOf(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
}

// Waits until done() holds (polling), at most timeout.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A provider publishing one device "Orvane" with the source stream "Orvane.Video" and
// the sink stream "Orvane.Video.Sink", served on a socket in a temporary directory.
class BusFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        socketPath = dir / "orvanecam" / "camera-bus.sock";
        startProvider();
    }
    void TearDown() override {
        if (provider) provider->stopService();
        provider.reset();
        std::filesystem::remove_all(dir);
    }

    void startProvider(cmio::ServiceOptions options = {}) {
        providerSource = std::make_shared<FakeProviderSource>(log);
        deviceSource = std::make_shared<FakeDeviceSource>();
        sourceSource = std::make_shared<FakeStreamSource>(log, "source");
        sinkSource = std::make_shared<FakeStreamSource>(log, "sink");
        provider = cmio::ExtensionProvider::make(providerSource);
        device = cmio::ExtensionDevice::make("Orvane", cmio::Uuid::random(), std::nullopt, deviceSource);
        sourceStream = cmio::ExtensionStream::make("Orvane.Video", cmio::Uuid::random(), cmio::StreamDirection::source,
                                                   cmio::ClockType::hostTime, sourceSource);
        sinkStream = cmio::ExtensionStream::make("Orvane.Video.Sink", cmio::Uuid::random(), cmio::StreamDirection::sink,
                                                 cmio::ClockType::hostTime, sinkSource);
        ASSERT_EQ(device->addStream(sourceStream), std::nullopt);
        ASSERT_EQ(device->addStream(sinkStream), std::nullopt);
        ASSERT_EQ(provider->addDevice(device), std::nullopt);
        if (!options.socketPath) options.socketPath = socketPath;
        cmio::ExtensionProvider::startService(provider, options);
    }

    cmio::dal::BusClientOptions clientOptions(protocol::PeerRole role = protocol::PeerRole::feeder) const {
        cmio::dal::BusClientOptions o;
        o.role = role;
        o.name = role == protocol::PeerRole::feeder ? "test feeder" : "test camera";
        o.socketPath = socketPath;
        return o;
    }

    // A sample over a new buffer carrying a sequence number, as the app's writer makes them.
    static cm::SampleBufferRef frame(std::uint64_t sequence, const std::shared_ptr<cv::PixelBuffer>& image) {
        auto s = cm::SampleBuffer::make(image, cm::SampleTimingInfo{cm::MediaTime::make(1, 30),
                                                                   cm::MediaTime::make(std::int64_t(sequence), 30),
                                                                   cm::MediaTime::invalid()});
        s->setAttachment(cm::keys::sequenceNumber, sequence, cm::AttachmentMode::shouldPropagate);
        return s;
    }

    std::filesystem::path dir;
    std::filesystem::path socketPath;
    CallLog log;
    std::shared_ptr<FakeProviderSource> providerSource;
    std::shared_ptr<FakeDeviceSource> deviceSource;
    std::shared_ptr<FakeStreamSource> sourceSource;
    std::shared_ptr<FakeStreamSource> sinkSource;
    std::shared_ptr<cmio::ExtensionProvider> provider;
    std::shared_ptr<cmio::ExtensionDevice> device;
    std::shared_ptr<cmio::ExtensionStream> sourceStream;
    std::shared_ptr<cmio::ExtensionStream> sinkStream;
};

}  // namespace orvane::cmiotest

// Drives a live camera bus server (the extension's side) with arbitrary packets from
// one connected peer: whatever the peer sends, the server answers or drops that peer
// and goes on serving. Input: chunks of [u16 length][flags][packet bytes]; flags bit 0
// attaches a sealed memfd, bit 1 replaces small object ids (0…3) in the first two body
// fields with the launch's real ones (system, device, source, sink) so requests reach
// deeper than 'obj!', bit 2 waits for the answer to this packet (a COPY_QUEUE's REPLY
// names the queue), bit 3 puts that queue's id in the first body field (ENQUEUE).
// Whole-packet seeds (tests/fuzz/seeds/camera_bus_server, written by camera_bus_seeds)
// start the run at every handler.
#include "platform/cmio/extension.hpp"
#include "platform/cmio/protocol.hpp"
#include "platform/cmio/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using namespace orvane::platform;
namespace protocol = cmio::protocol;

struct Sources : cmio::ProviderSource, cmio::DeviceSource, cmio::StreamSource {
    std::optional<cmio::Error> connectClient(const cmio::ExtensionClient&) override { return std::nullopt; }
    void disconnectClient(const cmio::ExtensionClient&) override {}
    cmio::PropertyKeys availableProperties() override { return {}; }
    std::variant<cmio::ProviderProperties, cmio::Error> providerPropertiesForProperties(const cmio::PropertyKeys&) override {
        return cmio::ProviderProperties{"Orvane"};
    }
    std::optional<cmio::Error> setProviderProperties(const cmio::ProviderProperties&) override { return std::nullopt; }
    std::variant<cmio::DeviceProperties, cmio::Error> devicePropertiesForProperties(const cmio::PropertyKeys&) override {
        return cmio::DeviceProperties{"Orvane Virtual Camera"};
    }
    std::optional<cmio::Error> setDeviceProperties(const cmio::DeviceProperties&) override { return std::nullopt; }
    std::vector<cmio::StreamFormat> formats() override { return {}; }
    std::variant<cmio::StreamProperties, cmio::Error> streamPropertiesForProperties(const cmio::PropertyKeys&) override {
        return cmio::StreamProperties{0, coremedia::MediaTime::make(1, 30)};
    }
    std::optional<cmio::Error> setStreamProperties(const cmio::StreamProperties& p) override {
        if (p.activeFormatIndex && *p.activeFormatIndex != 0) return cmio::Error{cmio::status::refused, "no"};
        return std::nullopt;
    }
    bool authorizedToStartStream(const cmio::ExtensionClient& c) override {
        last = c;
        return true;
    }
    std::optional<cmio::Error> startStream() override { return std::nullopt; }
    std::optional<cmio::Error> stopStream() override { return std::nullopt; }
    cmio::ExtensionClient last;
};

struct Server {
    Server() {
        char pattern[] = "/tmp/orvane-fuzz-XXXXXX";
        dir = ::mkdtemp(pattern);
        static std::filesystem::path made;  // removed when the run ends
        made = dir;
        std::atexit([] { std::error_code ignored; std::filesystem::remove_all(made, ignored); });
        socket = dir / "orvanecam" / "camera-bus.sock";
        sources = std::make_shared<Sources>();
        provider = cmio::ExtensionProvider::make(sources);
        device = cmio::ExtensionDevice::make("Orvane", cmio::Uuid::random(), std::nullopt, sources);
        source = cmio::ExtensionStream::make("Orvane.Video", cmio::Uuid::random(), cmio::StreamDirection::source,
                                             cmio::ClockType::hostTime, sources);
        sink = cmio::ExtensionStream::make("Orvane.Video.Sink", cmio::Uuid::random(), cmio::StreamDirection::sink,
                                           cmio::ClockType::hostTime, sources);
        device->addStream(source);
        device->addStream(sink);
        provider->addDevice(device);
        cmio::ServiceOptions options;
        options.socketPath = socket;
        cmio::ExtensionProvider::startService(provider, options);
        ids = {cmio::systemObject, device->objectID(), source->objectID(), sink->objectID()};
    }
    std::filesystem::path dir, socket;
    std::shared_ptr<Sources> sources;
    std::shared_ptr<cmio::ExtensionProvider> provider;
    std::shared_ptr<cmio::ExtensionDevice> device;
    std::shared_ptr<cmio::ExtensionStream> source, sink;
    std::array<std::uint32_t, 4> ids{};
};

Server& server() {
    static Server* s = new Server();  // lives for the whole run
    return *s;
}

void sendWithFd(int socket, const orvane::Bytes& bytes, int fd) {
    cmio::bus::sendPacket(socket, bytes, fd, MSG_DONTWAIT);
}

// Reads until the answer to requestId arrives or the server closes the connection; the
// answer when it is a REPLY.
std::optional<protocol::Reply> waitFor(int socket, std::uint32_t requestId) {
    cmio::bus::ReceivedPacket received;
    for (int rounds = 0; rounds < 200; ++rounds) {
        pollfd p{socket, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (cmio::bus::receivePacket(socket, received) != cmio::bus::ReceiveStatus::packet) return std::nullopt;
        auto decoded = protocol::decode(received.bytes, received.info);
        auto* packet = std::get_if<protocol::Packet>(&decoded);
        if (!packet || packet->requestId != requestId) continue;
        if (auto* reply = std::get_if<protocol::Reply>(&packet->message)) return *reply;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& s = server();
    auto connected = cmio::bus::connectToBus(s.socket);
    if (!std::holds_alternative<corevideo::UniqueFd>(connected)) std::abort();  // the server must keep serving
    auto peer = std::move(std::get<corevideo::UniqueFd>(connected));
    sendWithFd(peer.get(), protocol::encode(1, protocol::Hello{1, 1, protocol::PeerRole::feeder, "fuzz"}), -1);
    waitFor(peer.get(), 1);

    auto memfd = corevideo::PixelBuffer::create(16, 4);
    std::uint32_t queueId = 0;
    std::size_t i = 0;
    while (i + 3 <= size) {
        std::uint16_t length;
        std::memcpy(&length, data + i, 2);
        std::uint8_t flags = data[i + 2];
        i += 3;
        std::size_t n = std::min<std::size_t>(length % 512, size - i);
        orvane::Bytes packet(data + i, data + i + n);
        i += n;
        if ((flags & 2) && packet.size() >= protocol::headerSize + 8) {
            for (std::size_t field : {protocol::headerSize, protocol::headerSize + 4}) {
                std::uint32_t v;
                std::memcpy(&v, packet.data() + field, 4);
                if (v < 4) std::memcpy(packet.data() + field, &s.ids[v], 4);
            }
        }
        if ((flags & 8) && packet.size() >= protocol::headerSize + 4)
            std::memcpy(packet.data() + protocol::headerSize, &queueId, 4);
        sendWithFd(peer.get(), packet, (flags & 1) ? memfd->fd() : -1);
        if ((flags & 4) && packet.size() >= protocol::headerSize) {
            std::uint32_t requestId;
            std::memcpy(&requestId, packet.data() + 8, 4);
            if (auto reply = waitFor(peer.get(), requestId)) {
                auto ids = cmio::wire::decodeU32Array(reply->data);
                if (ids && ids->size() == 2) queueId = (*ids)[0];
            }
        }
    }
    // Once the server has read everything (or dropped us), exercise the relay's consume
    // and the send path for whatever the peer set up.
    sendWithFd(peer.get(), protocol::encode(0xFFFF, protocol::GetSize{{1, {cmio::selector::devices}}}), -1);
    waitFor(peer.get(), 0xFFFF);
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    s.provider->clientQueue()->sync([&] {
        if (s.sources->last)
            s.sink->consumeSampleBuffer(s.sources->last, [done](auto b, auto, auto, auto, auto) {
                *done = true;
                if (b) (void)b->imageBuffer()->width();
            });
    });
    s.source->sendSampleBuffer(coremedia::SampleBuffer::make(memfd, {}), 0, 1);
    peer.reset();
    return 0;
}

// Feeds arbitrary packets from a fake extension to a live BusClient (the app's feeder
// and a camera client in one): after a normal start, the "extension" sends whatever
// the input holds. The client must neither crash nor hang. Input: chunks of
// [u16 length][flags][packet bytes]; flags bit 0 attaches a sealed memfd.
#include "platform/cmio/bus_client.hpp"
#include "platform/cmio/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace orvane::platform;
namespace protocol = cmio::protocol;

struct Listener {
    Listener() {
        char pattern[] = "/tmp/orvane-fuzz-XXXXXX";
        path = std::filesystem::path(::mkdtemp(pattern)) / "camera-bus.sock";
        static std::filesystem::path made;  // removed when the run ends
        made = path.parent_path();
        std::atexit([] { std::error_code ignored; std::filesystem::remove_all(made, ignored); });
        fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) std::abort();
    }
    std::filesystem::path path;
    corevideo::UniqueFd fd;
};

Listener& listener() {
    static Listener* l = new Listener();
    return *l;
}

void sendWithFd(int socket, const orvane::Bytes& bytes, int fd) {
    cmio::bus::sendPacket(socket, bytes, fd, 0);
}

// Answers the client's requests of the start-up, in order: HELLO, COPY_QUEUE, START.
void answerStartup(int peer) {
    cmio::bus::ReceivedPacket received;
    int answered = 0;
    for (int rounds = 0; rounds < 100 && answered < 3; ++rounds) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (cmio::bus::receivePacket(peer, received) != cmio::bus::ReceiveStatus::packet) return;
        auto decoded = protocol::decode(received.bytes, received.info);
        auto* packet = std::get_if<protocol::Packet>(&decoded);
        if (!packet) continue;
        if (std::holds_alternative<protocol::Hello>(packet->message)) {
            sendWithFd(peer, protocol::encode(packet->requestId, protocol::HelloOk{1, 7}), -1);
        } else if (std::holds_alternative<protocol::CopyQueue>(packet->message)) {
            sendWithFd(peer, protocol::encode(packet->requestId, protocol::Reply{0, "", cmio::wire::encodeU32Array({5, 8})}), -1);
        } else if (std::holds_alternative<protocol::Start>(packet->message)) {
            sendWithFd(peer, protocol::encode(packet->requestId, protocol::Reply{}), -1);
        } else {
            continue;
        }
        ++answered;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& l = listener();
    cmio::dal::BusClientOptions options;
    options.socketPath = l.path;
    options.deadline = std::chrono::milliseconds(200);
    cmio::dal::BusClient client(options);
    std::vector<coremedia::SampleBufferRef> held;
    client.setSampleHandler([&](const cmio::dal::ReceivedSample& s) {
        if (s.buffer->imageBuffer()->data()) held.push_back(s.buffer);  // maps it: must be readable
        if (held.size() > 4) held.clear();
    });
    std::shared_ptr<coremedia::SimpleQueue> queue;
    auto image = corevideo::PixelBuffer::create(16, 4);
    std::thread app([&] {
        if (client.streamCopyBufferQueue(3, nullptr, nullptr, queue) != 0) return;
        if (client.deviceStartStream(2, 3) != 0) return;
        auto sample = coremedia::SampleBuffer::make(image, {});
        sample->setAttachment(coremedia::keys::sequenceNumber, std::uint64_t(1), coremedia::AttachmentMode::shouldPropagate);
        queue->enqueue(sample);
    });
    corevideo::UniqueFd peer(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    answerStartup(peer.get());
    app.join();

    auto memfd = corevideo::PixelBuffer::create(16, 4);
    std::size_t i = 0;
    while (i + 3 <= size) {
        std::uint16_t length;
        std::memcpy(&length, data + i, 2);
        std::uint8_t flags = data[i + 2];
        i += 3;
        std::size_t n = std::min<std::size_t>(length % 512, size - i);
        sendWithFd(peer.get(), orvane::Bytes(data + i, data + i + n), (flags & 1) ? memfd->fd() : -1);
        i += n;
    }
    // One more request, answered once the client has read everything above (or given up
    // on the connection).
    std::atomic<bool> asked{false};
    std::thread last([&] {
        std::uint32_t bytes = 0;
        (void)client.getPropertyDataSize(1, {cmio::selector::devices}, bytes);
        asked = true;
    });
    cmio::bus::ReceivedPacket received;
    while (!asked) {
        pollfd p{peer.get(), POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        if (cmio::bus::receivePacket(peer.get(), received) != cmio::bus::ReceiveStatus::packet) continue;
        auto decoded = protocol::decode(received.bytes, received.info);
        auto* packet = std::get_if<protocol::Packet>(&decoded);
        if (packet && std::holds_alternative<protocol::GetSize>(packet->message))
            sendWithFd(peer.get(), protocol::encode(packet->requestId, protocol::Reply{0, "", cmio::wire::encodeU32(4)}), -1);
    }
    last.join();
    if (queue) (void)queue->getCount();
    peer.reset();
    client.disconnect();
    held.clear();
    return 0;
}

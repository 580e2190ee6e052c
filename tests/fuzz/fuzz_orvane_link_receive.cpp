// Feeds arbitrary bytes into a listening link service's receive path on FakeNet
// and virtual time: either raw, in chunks of a size the input picks, or, after a
// real handshake with a scripted dialer, as a run of records that are sealed
// under the session's cipher (or sent in clear). Then lets every timer run. The
// service must neither crash nor hang, and keeps at most 16 frames held.
//
// Input: byte 0 = mode (bit 0: handshake first; bit 1: the listener keeps a
// trust store, so frames are held for approval; bit 2: approve at the end),
// byte 1 = chunk size for raw mode. Records: flags (bit 0: clear), kind byte,
// payload length, payload.
#include "link/link_cipher.hpp"
#include "link/link_frame.hpp"
#include "link/link_handshake.hpp"
#include "link/link_trust_store.hpp"
#include "link/service/orvane_link.hpp"
#include "platform/defaults/defaults.hpp"
#include "platform/dispatch/executor.hpp"
#include "platform/net/fake_net.hpp"
#include "platform/oslog/logger.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using namespace orvane;
using namespace orvane::link;
using Kind = LinkFrame::Kind;
using Role = LinkSessionKeys::Role;

const LinkIdentity& listenerIdentity() {
    static const LinkIdentity identity;
    return identity;
}
const LinkIdentity& dialerIdentity() {
    static const LinkIdentity identity;
    return identity;
}

// Cuts what the service sent so far; returns the frames not seen before.
struct SentReader {
    FrameDecoder decoder;
    std::size_t seen = 0;
    std::vector<LinkFrame> take(const net::FakeConnection& conn) {
        std::vector<LinkFrame> frames;
        for (; seen < conn.sent().size(); ++seen)
            for (auto& f : decoder.push(conn.sent()[seen]).frames) frames.push_back(std::move(f));
        return frames;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t chunk = std::size_t{data[1]} + 1;
    const ByteView input(data + 2, size - 2);

    oslog::ScopedLogCapture quiet;
    auto executor = std::make_shared<dispatch::ManualExecutor>();
    auto net = std::make_shared<net::FakeNet>(*executor);
    std::shared_ptr<LinkTrustStore> trust;
    if (mode & 2) trust = std::make_shared<UserDefaultsTrustStore>(std::make_shared<defaults::MemoryDefaults>());
    auto link = OrvaneLink::create(executor, net, listenerIdentity(), Role::listener, "Fuzz Phone", trust);
    const auto stream = link->events();
    link->setReceiveLivenessEnabled(true);
    link->advertise("Fuzz Phone");
    executor->runUntilIdle();
    auto conn = net->lastListener()->deliverInbound({"10.0.0.1", 50000});
    conn->becomeReady();
    executor->runUntilIdle();

    if (!(mode & 1)) {
        for (std::size_t at = 0; at < input.size(); at += chunk) {
            const auto piece = input.subspan(at, std::min(chunk, input.size() - at));
            conn->deliverBytes(Bytes(piece.begin(), piece.end()));
            executor->runUntilIdle();
        }
    } else {
        LinkHandshake dialer(Role::dialer, dialerIdentity());
        conn->deliverBytes(FrameCodec::encode(LinkFrame(Kind::handshake, dialer.makeHello("Fuzz Mac"))));
        executor->runUntilIdle();
        SentReader reader;
        const auto reply = reader.take(*conn);
        std::optional<LinkCipher> cipher;
        if (!reply.empty()) {
            auto outcome = dialer.receiveHello(reply[0].payload, "Fuzz Mac");
            if (auto* derived = outcome.derived()) {
                cipher = derived->cipher;
                conn->deliverBytes(FrameCodec::encode(LinkFrame(Kind::sealed, cipher->seal(derived->confirm))));
                executor->runUntilIdle();
            }
        }
        if (!cipher) __builtin_trap();  // a real dialer always gets keys
        std::size_t at = 0;
        while (at + 3 <= input.size()) {
            const std::uint8_t flags = input[at];
            const std::uint8_t kind = input[at + 1];
            const std::size_t length = std::min<std::size_t>(input[at + 2], input.size() - at - 3);
            const auto payload = input.subspan(at + 3, length);
            at += 3 + length;
            const LinkFrame frame(static_cast<Kind>(kind), Bytes(payload.begin(), payload.end()));
            Bytes wire;
            if (flags & 1) {
                const std::size_t body = length + 1;
                wire = {0, 0, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body), kind};
                wire.insert(wire.end(), payload.begin(), payload.end());
            } else {
                wire = FrameCodec::encode(LinkFrame(Kind::sealed, cipher->seal(frame)));
            }
            conn->deliverBytes(std::move(wire));
            executor->runUntilIdle();
        }
        if (mode & 4) link->approvePendingPeer(LinkPeerID(1));
    }

    conn->completeAllSends();
    executor->advance(std::chrono::seconds(12));
    std::size_t received = 0;
    stream->drain([&](const LinkEvent& e) {
        if (e.kind() == LinkEvent::Kind::received) ++received;
    });
    // Before approval nothing is published; approval publishes at most the 16 held frames.
    if ((mode & 3) == 3 && !(mode & 4) && received != 0) __builtin_trap();
    if ((mode & 7) == 7 && received > 16) __builtin_trap();
    link->stop();
    executor->runUntilIdle();
    link.reset();
    executor->runUntilIdle();
    return 0;
}

// Drives a peer table with a series of operations chosen by the input, the way
// a peer's frames and confirmations and the service's timers would reach it,
// with confirmation values and frame payloads taken from the input. After every
// step: the admitted IDs rise in admission order and each names its own slot,
// a removed ID never comes back, no slot holds more than 16 frames or any
// video, nobody receives a non-handshake frame before being established, and a
// peer is proven only by its real confirmation value.
#include "link/link_handshake.hpp"
#include "link/link_peer_table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

namespace {

using namespace orvane;
using namespace orvane::link;

struct Pair {
    LinkHandshake dialer{LinkSessionKeys::Role::dialer, LinkIdentity()};
    Bytes listenerConfirm;
    Pair() {
        LinkHandshake listener(LinkSessionKeys::Role::listener, LinkIdentity());
        auto atListener = listener.receiveHello(dialer.makeHello("Mac"), "Phone");
        listenerConfirm = atListener.derived()->confirm.payload;
        dialer.receiveHello(*atListener.derived()->replyHello, "Mac");
    }
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
    bool empty() const { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    Bytes bytes(std::size_t most) {
        const std::size_t n = std::min<std::size_t>(byte() % (most + 1), rest_.size());
        Bytes out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
        rest_ = rest_.subspan(n);
        return out;
    }

private:
    ByteView rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Pair pair;
    Input in(data, size);
    LinkPeerTable<int> table(1 + in.byte() % 3);
    std::set<std::uint64_t> removed;
    std::optional<LinkPeerSlot<int>> stale;
    const LinkPeerIdentity peer{Bytes(32, 1), "Phone"};

    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        const LinkPeerID id(in.byte() % 6);
        auto noteRemoved = [&](const auto& slot) {
            if (slot) removed.insert(slot->id.rawValue);
        };
        switch (op % 11) {
        case 0: table.add(op, "peer"); break;
        case 1: noteRemoved(table.remove(id)); break;
        case 2: {
            const auto kind = linkFrameKind(in.byte() % 18).value_or(LinkFrame::Kind::ping);
            // Now and then a large payload, up to 4 MiB, so the byte bound comes into play.
            Bytes payload = in.byte() % 8 == 0 ? Bytes(std::size_t(in.byte()) << 14, 0) : in.bytes(8);
            table.hold(LinkFrame(kind, std::move(payload)), id);
            break;
        }
        case 3: table.takeHeldFrames(id); break;
        case 4: {
            const Bytes confirmation = in.byte() % 2 ? pair.listenerConfirm : in.bytes(40);
            const bool wasProven = table[id] && table[id]->handshake && table[id]->handshake->isPeerProven;
            const auto outcome = table.verifyConfirm(confirmation, id);
            if (outcome.kind == LinkConfirmOutcome::Kind::proven &&
                (wasProven || confirmation != pair.listenerConfirm)) {
                __builtin_trap();
            }
            break;
        }
        case 5: {
            static const LinkSession::Event events[] = {
                LinkSession::Event::helloFromTrustedPeer(peer), LinkSession::Event::helloFromUnknownPeer(peer),
                LinkSession::Event::userApproved(), LinkSession::Event::userDenied(),
                LinkSession::Event::handshakeFailed()};
            table.applySessionEvent(events[in.byte() % 5], id);
            break;
        }
        case 6: noteRemoved(table.removeDenied(id)); break;
        case 7: noteRemoved(table.removeOnSecondHello(id)); break;
        case 8:
            if (auto slot = table[id]) {
                slot->handshake = pair.dialer;
                table.write(id, slot);
            }
            break;
        case 9:
            // A copy kept by a completion or timer that may come back after its peer left.
            if (auto slot = table[id]) stale = slot;
            else if (stale) table.write(stale->id, stale);
            break;
        case 10:
            for (const auto& slot : table.removeAll()) removed.insert(slot.id.rawValue);
            break;
        }

        const auto& ids = table.ids();
        if (static_cast<std::int64_t>(ids.size()) > table.capacity()) __builtin_trap();
        if (!std::is_sorted(ids.begin(), ids.end()) || std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
            __builtin_trap();
        }
        if (!ids.empty() && ids.back().rawValue > table.lastIssuedID()) __builtin_trap();
        for (const auto current : ids) {
            const auto slot = table[current];
            if (!slot || slot->id != current || removed.count(current.rawValue)) __builtin_trap();
            const auto& heldFrames = table.heldFrames(current);
            if (heldFrames.size() > LinkHeldFrames::maxFrames) __builtin_trap();
            std::size_t heldBytes = 0;
            for (const auto& held : heldFrames) heldBytes += held.payload.size();
            if (heldBytes > LinkHeldFrames::maxBytes) __builtin_trap();
            for (const auto& held : heldFrames) {
                if (held.kind == LinkFrame::Kind::videoFrame) __builtin_trap();
            }
        }
        for (const auto gone : removed) {
            if (table[LinkPeerID(gone)]) __builtin_trap();
        }
        for (std::uint8_t raw = 1; raw <= 17; ++raw) {
            const auto kind = *linkFrameKind(raw);
            for (const auto to : table.recipients(kind, id)) {
                if (kind != LinkFrame::Kind::handshake && table[to]->session.state.kind() !=
                                                              LinkSession::State::Kind::established) {
                    __builtin_trap();
                }
            }
        }
        for (const auto to : table.recipients(LinkFrame::Kind::handshake, std::nullopt)) {
            if (table[to]->session.state.kind() != LinkSession::State::Kind::established) __builtin_trap();
        }
    }
    return 0;
}

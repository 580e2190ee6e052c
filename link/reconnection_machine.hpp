#pragma once
// Turns discovery, connection and loss into the dialer's next step: dial a
// peer, browse again, or nothing. A connected peer that drops is redialed
// once; a dial that drops before it connected means the browse results are
// stale, so the answer is to browse again.

#include "link/link_path.hpp"

#include <variant>

namespace orvane::link {

template <typename Peer>
class ReconnectionMachine {
public:
    struct Dialing {
        Peer peer;
        bool operator==(const Dialing&) const = default;
    };
    struct Connected {
        Peer peer;
        bool operator==(const Connected&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    using State = std::variant<Dialing, Connected, Idle>;

    struct Discovered {
        Peer peer;
        bool operator==(const Discovered&) const = default;
    };
    struct Established {
        bool operator==(const Established&) const = default;
    };
    struct Dropped {
        bool operator==(const Dropped&) const = default;
    };
    using Event = std::variant<Discovered, Established, Dropped>;

    struct Dial {
        Peer peer;
        bool operator==(const Dial&) const = default;
    };
    struct Rediscover {
        bool operator==(const Rediscover&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    using Action = std::variant<Dial, Rediscover, None>;

    const State& state() const { return state_; }

    // Updates the state and returns what the caller must carry out. A peer
    // discovered again keeps the stored value: only a different peer (by the
    // peer type's equality) replaces it.
    Action handle(const Event& event) {
        if (const auto* discovered = std::get_if<Discovered>(&event)) {
            if (const Peer* current = currentPeer(); current && *current == discovered->peer) return None{};
            state_ = Dialing{discovered->peer};
            return Dial{discovered->peer};
        }
        if (std::holds_alternative<Established>(event)) {
            if (auto* dialing = std::get_if<Dialing>(&state_)) state_ = Connected{std::move(dialing->peer)};
            return None{};
        }
        // Dropped.
        if (auto* connected = std::get_if<Connected>(&state_)) {
            Peer peer = std::move(connected->peer);
            state_ = Dialing{peer};
            return Dial{std::move(peer)};
        }
        if (std::holds_alternative<Dialing>(state_)) {
            state_ = Idle{};
            return Rediscover{};
        }
        return None{};
    }

    bool operator==(const ReconnectionMachine&) const = default;

private:
    const Peer* currentPeer() const {
        if (const auto* d = std::get_if<Dialing>(&state_)) return &d->peer;
        if (const auto* c = std::get_if<Connected>(&state_)) return &c->peer;
        return nullptr;
    }

    State state_ = Idle{};
};

// The service's machine; instantiated once in the library.
extern template class ReconnectionMachine<LinkPeerEndpoint>;

}  // namespace orvane::link

#pragma once
// Where one connection stands in pairing. The service feeds it events and reads
// the state, which alone decides whether the peer's frames are published or held
// and whether frames may be sent to it.

#include "link/link_peer_identity.hpp"

#include <optional>
#include <utility>

namespace orvane::link {

struct LinkSession {
    class State {
    public:
        enum class Kind {
            awaitingApproval,  // proven but not trusted; the user must approve or deny
            handshaking,       // keys are being agreed and proven
            established,       // proven and accepted; frames flow both ways
            denied,            // refused or failed; the connection is being closed
        };

        static State awaitingApproval(LinkPeerIdentity peer) { return {Kind::awaitingApproval, std::move(peer)}; }
        static State handshaking() { return {Kind::handshaking, std::nullopt}; }
        static State established() { return {Kind::established, std::nullopt}; }
        static State denied() { return {Kind::denied, std::nullopt}; }

        Kind kind() const { return kind_; }
        // The peer of awaitingApproval; absent in every other state.
        const std::optional<LinkPeerIdentity>& peer() const { return peer_; }

        bool operator==(const State&) const = default;

    private:
        State(Kind kind, std::optional<LinkPeerIdentity> peer) : kind_(kind), peer_(std::move(peer)) {}
        Kind kind_;
        std::optional<LinkPeerIdentity> peer_;
    };

    class Event {
    public:
        enum class Kind {
            helloFromTrustedPeer,  // key confirmed and trusted, or this end keeps no trust store
            helloFromUnknownPeer,  // key confirmed, but the trust store does not know it
            userApproved,
            userDenied,
            handshakeFailed,       // also fed before closing after a sealed decline
        };

        static Event helloFromTrustedPeer(LinkPeerIdentity peer) { return {Kind::helloFromTrustedPeer, std::move(peer)}; }
        static Event helloFromUnknownPeer(LinkPeerIdentity peer) { return {Kind::helloFromUnknownPeer, std::move(peer)}; }
        static Event userApproved() { return {Kind::userApproved, std::nullopt}; }
        static Event userDenied() { return {Kind::userDenied, std::nullopt}; }
        static Event handshakeFailed() { return {Kind::handshakeFailed, std::nullopt}; }

        Kind kind() const { return kind_; }
        // The peer of the two hello events; absent for the others.
        const std::optional<LinkPeerIdentity>& peer() const { return peer_; }

        bool operator==(const Event&) const = default;

    private:
        Event(Kind kind, std::optional<LinkPeerIdentity> peer) : kind_(kind), peer_(std::move(peer)) {}
        Kind kind_;
        std::optional<LinkPeerIdentity> peer_;
    };

    // Read by every user; written only by the link module (handle, and the peer
    // table's direct denial of a refused key confirmation).
    State state = State::handshaking();

    // Applies one event and returns the new state. Hellos act only while
    // handshaking, approval and denial only while awaiting approval; a failed
    // handshake denies from any state, and nothing leads out of denied.
    State handle(const Event& event);

    bool mayStream() const { return state.kind() == State::Kind::established; }
    // The peer waiting for approval; absent in every other state.
    std::optional<LinkPeerIdentity> pendingApproval() const { return state.peer(); }

    bool operator==(const LinkSession&) const = default;
};

}  // namespace orvane::link

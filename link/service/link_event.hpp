#pragma once
// What the link service reports to its client, in the order it happened, on one
// unbounded event stream.

#include "link/link_frame.hpp"
#include "link/link_pairing.hpp"
#include "link/link_peer_identity.hpp"
#include "link/link_peer_table.hpp"
#include "platform/dispatch/event_stream.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::link {

// A discovered peer as offered to the user; its identity is its name.
struct LinkPeerCandidate {
    std::string name;

    const std::string& id() const { return name; }
    bool operator==(const LinkPeerCandidate&) const = default;
};

struct LinkEvent {
    // One line of the service's status log.
    struct State {
        std::string line;
        bool operator==(const State&) const = default;
    };
    // A connection became ready; path is the whole "connected via …" line.
    struct PeerConnected {
        LinkPeerID id;
        std::string name;
        std::string path;
        bool operator==(const PeerConnected&) const = default;
    };
    // A peer proved its key but is not trusted; the client approves or denies it.
    struct ApprovalRequired {
        LinkPeerID id;
        LinkPeerIdentity identity;
        bool operator==(const ApprovalRequired&) const = default;
    };
    // The name is the one from the peer's hello.
    struct SessionEstablished {
        LinkPeerID id;
        std::string name;
        bool operator==(const SessionEstablished&) const = default;
    };
    struct PeerDisconnected {
        LinkPeerID id;
        std::string reason;
        bool operator==(const PeerDisconnected&) const = default;
    };
    // A frame for the client. lastByteAt: when the read that completed the frame
    // came back from the socket, in nanoseconds of the monotonic clock
    // (monotonicNanos(): CLOCK_MONOTONIC, the host clock frames are stamped with);
    // absent for frames held until the session was established. Never on the
    // wire, and not part of the event's value: events compare by id and frame.
    struct Received {
        LinkPeerID id;
        LinkFrame frame;
        std::optional<std::uint64_t> lastByteAt;
        bool operator==(const Received& other) const { return id == other.id && frame == other.frame; }
    };
    // Every change of the browse results, one candidate per service name.
    struct PeersDiscovered {
        std::vector<LinkPeerCandidate> candidates;
        bool operator==(const PeersDiscovered&) const = default;
    };
    // A peer's hello told its long-term key and name.
    struct PeerIdentified {
        LinkPeerID id;
        LinkPeerIdentity identity;
        bool operator==(const PeerIdentified&) const = default;
    };
    // The phone declined this end.
    struct PairingDeclined {
        PairingDecline decline;
        bool operator==(const PairingDeclined&) const = default;
    };
    // The send path started dropping video until the next keyframe.
    struct KeyframeNeeded {
        bool operator==(const KeyframeNeeded&) const = default;
    };

    // The cases in declaration order; kind() is the index of value.
    enum class Kind {
        state,
        peerConnected,
        approvalRequired,
        sessionEstablished,
        peerDisconnected,
        received,
        peersDiscovered,
        peerIdentified,
        pairingDeclined,
        keyframeNeeded,
    };

    using Value = std::variant<State, PeerConnected, ApprovalRequired, SessionEstablished, PeerDisconnected, Received,
                               PeersDiscovered, PeerIdentified, PairingDeclined, KeyframeNeeded>;
    Value value;

    static LinkEvent state(std::string line) { return {State{std::move(line)}}; }
    static LinkEvent peerConnected(LinkPeerID id, std::string name, std::string path) {
        return {PeerConnected{id, std::move(name), std::move(path)}};
    }
    static LinkEvent approvalRequired(LinkPeerID id, LinkPeerIdentity identity) {
        return {ApprovalRequired{id, std::move(identity)}};
    }
    static LinkEvent sessionEstablished(LinkPeerID id, std::string name) {
        return {SessionEstablished{id, std::move(name)}};
    }
    static LinkEvent peerDisconnected(LinkPeerID id, std::string reason) {
        return {PeerDisconnected{id, std::move(reason)}};
    }
    static LinkEvent received(LinkPeerID id, LinkFrame frame, std::optional<std::uint64_t> lastByteAt = std::nullopt) {
        return {Received{id, std::move(frame), lastByteAt}};
    }
    static LinkEvent peersDiscovered(std::vector<LinkPeerCandidate> candidates) {
        return {PeersDiscovered{std::move(candidates)}};
    }
    static LinkEvent peerIdentified(LinkPeerID id, LinkPeerIdentity identity) {
        return {PeerIdentified{id, std::move(identity)}};
    }
    static LinkEvent pairingDeclined(PairingDecline decline) { return {PairingDeclined{std::move(decline)}}; }
    static LinkEvent keyframeNeeded() { return {KeyframeNeeded{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The case's payload, or null for another case.
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    template <typename T>
    T* get() {
        return std::get_if<T>(&value);
    }

    bool operator==(const LinkEvent&) const = default;
};

// The case name: "state", "peerConnected", … "keyframeNeeded".
std::string_view kindName(LinkEvent::Kind kind);

// One JSON object per event: "event" is the case name, then the payload's fields
// by name. Peer IDs are their text ("peer#1"); identities are
// {"name", "fingerprint", "publicKey_hex"}; frames are
// {"kind": kind name, "payload_hex", and "text" when the payload is valid UTF-8};
// declines are {"reason": "notSelected" | "updateRequired" | "unknown",
// "selectedPeerName"}. Text that is not valid UTF-8 is written with U+FFFD in
// place of the bad bytes, so the object can always be dumped.
nlohmann::json toJson(const LinkEvent& event);

using LinkEventStream = dispatch::EventStream<LinkEvent>;

// Now on the monotonic clock the receive path stamps frames with, in nanoseconds.
std::uint64_t monotonicNanos();

}  // namespace orvane::link

#pragma once
// The link service's connected peers. Each connection gets a number of its own
// and a slot holding everything the service knows about it; the table carries
// the decisions that touch several slot fields at once (hold or deliver a
// frame, a second hello, a key confirmation, who may receive a frame).
//
// The service reads a slot, changes its copy and writes it back. A write for an
// ID that has left the table changes nothing, so a completion, timer or tick
// that outlives its connection can never bring the slot back. The frames a
// peer sends before its session is established are kept beside the slots, so
// reading or writing a slot never copies them.
//
// Generic over the connection type: the table only stores the connection and
// never calls it.

#include "link/link_cipher.hpp"
#include "link/link_frame.hpp"
#include "link/link_handshake.hpp"
#include "link/link_peer_identity.hpp"
#include "link/link_session.hpp"
#include "link/periodic_gate.hpp"
#include "link/receive_liveness_judge.hpp"
#include "link/video_payloads.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::link {

// A connection's number, issued from 1 by the peer table and never reused.
struct LinkPeerID {
    std::uint64_t rawValue = 0;

    explicit LinkPeerID(std::uint64_t rawValue) : rawValue(rawValue) {}

    // "peer#<n>": how every log and status line names a connection.
    std::string description() const;

    bool operator==(const LinkPeerID&) const = default;
    auto operator<=>(const LinkPeerID&) const = default;
};

std::ostream& operator<<(std::ostream& os, LinkPeerID id);

}  // namespace orvane::link

template <>
struct std::hash<orvane::link::LinkPeerID> {
    std::size_t operator()(orvane::link::LinkPeerID id) const noexcept { return std::hash<std::uint64_t>{}(id.rawValue); }
};

namespace orvane::link {

// What to do with a frame that arrived sealed and opened.
enum class LinkHoldOutcome {
    deliverNow,  // the session is established: publish it at once
    heldFirst,   // kept until the session is established; the first frame held on this connection
    heldAgain,   // kept, as others before it
    notHeld,     // not kept: no such peer, or video before the session is established
    overBoundReported,  // dropped: the held frames would pass their byte bound; worth a line
    overBound,          // dropped as well; the line was written recently
};

// The frames one peer sent before its session was established, oldest first,
// bounded in number and in payload bytes.
struct LinkHeldFrames {
    // Frames kept at most; a newer one pushes out the oldest.
    static constexpr std::size_t maxFrames = 16;
    // Payload bytes kept at most; a frame that would pass it is dropped. What a
    // peer sends before its session exists (state, formats, pings) is far smaller.
    static constexpr std::size_t maxBytes = 4 * 1024 * 1024;
    // The line about frames dropped past the byte bound: the first drop and every 120th after it.
    static constexpr std::int64_t dropLogInterval = 120;

    std::vector<LinkFrame> frames;
    std::size_t bytes = 0;  // the payload bytes of frames
    std::int64_t droppedOverBound = 0;
    PeriodicGate dropLogGate{dropLogInterval};
};

// What a received key confirmation means.
struct LinkConfirmOutcome {
    enum class Kind {
        proven,         // the value matched: the peer holds the key it announced
        refused,        // the connection is to be closed
        alreadyProven,  // the peer was proven before; nothing changed
        noSlot,         // no such peer
    };

    Kind kind;
    std::optional<LinkPeerIdentity> peer;  // the proven peer's identity, for proven only

    static LinkConfirmOutcome proven(LinkPeerIdentity peer) { return {Kind::proven, std::move(peer)}; }
    static LinkConfirmOutcome refused() { return {Kind::refused, std::nullopt}; }
    static LinkConfirmOutcome alreadyProven() { return {Kind::alreadyProven, std::nullopt}; }
    static LinkConfirmOutcome noSlot() { return {Kind::noSlot, std::nullopt}; }

    bool operator==(const LinkConfirmOutcome&) const = default;
};

// Everything the service keeps about one connection.
template <typename Connection>
struct LinkPeerSlot {
    // The dropped-video log line is written on the first drop and every 120th after it.
    static constexpr std::int64_t dropLogInterval = 120;

    LinkPeerID id;
    Connection connection;
    std::string peerName;  // the name the connection was admitted under
    bool isReady = false;
    std::optional<dispatch::Clock::Instant> readyAt;
    LinkSession session;
    std::optional<LinkHandshake> handshake;  // created when the connection becomes ready
    std::optional<LinkCipher> cipher;        // installed when the handshake yields keys
    VideoSendGate sendGate;
    std::int64_t outstandingSends = 0;  // sends whose completion has not come back
    std::int64_t droppedVideoFrames = 0;
    PeriodicGate dropLogGate{dropLogInterval};
    std::set<std::uint8_t> reportedUnknownSealedKinds;
    bool hasReportedHeldFrames = false;
    std::int64_t framesReceived = 0;
    ReceiveLivenessJudge livenessJudge;
    // Cancelled in this order when the peer closes: livenessTask, watchdog,
    // helloTimer, receiveLoop.
    std::optional<dispatch::Task> receiveLoop;
    std::optional<dispatch::Task> watchdog;
    std::optional<dispatch::Task> livenessTask;
    std::optional<dispatch::Task> helloTimer;

    LinkPeerSlot(LinkPeerID id, Connection connection, std::string peerName)
        : id(id), connection(std::move(connection)), peerName(std::move(peerName)) {}
};

template <typename Connection>
class LinkPeerTable {
public:
    using Slot = LinkPeerSlot<Connection>;

    // The most slots held at once; zero or less admits nothing.
    explicit LinkPeerTable(std::int64_t capacity) : capacity_(capacity) {}

    std::int64_t capacity() const { return capacity_; }
    // The IDs of the slots, in the order their connections were admitted.
    const std::vector<LinkPeerID>& ids() const { return ids_; }
    // The last ID issued; 0 before the first.
    std::uint64_t lastIssuedID() const { return lastIssuedID_; }

    // Admits a connection under a new ID; absent when the table is full.
    std::optional<LinkPeerID> add(Connection connection, std::string peerName) {
        if (static_cast<std::int64_t>(ids_.size()) >= capacity_) return std::nullopt;
        const LinkPeerID id(++lastIssuedID_);
        slots_.emplace(id, Slot(id, std::move(connection), std::move(peerName)));
        ids_.push_back(id);
        return id;
    }

    std::optional<Slot> remove(LinkPeerID id) {
        auto found = slots_.find(id);
        if (found == slots_.end()) return std::nullopt;
        std::optional<Slot> slot(std::move(found->second));
        slots_.erase(found);
        held_.erase(id);
        ids_.erase(std::find(ids_.begin(), ids_.end(), id));
        return slot;
    }

    // Every slot, in admission order; the table is empty afterwards and goes on
    // numbering where it was.
    std::vector<Slot> removeAll() {
        std::vector<Slot> removed;
        removed.reserve(ids_.size());
        for (const auto id : ids_) removed.push_back(std::move(slots_.at(id)));
        slots_.clear();
        held_.clear();
        ids_.clear();
        return removed;
    }

    // A copy of the slot; absent when the ID has none.
    std::optional<Slot> operator[](LinkPeerID id) const {
        auto found = slots_.find(id);
        if (found == slots_.end()) return std::nullopt;
        return found->second;
    }

    // Replaces the slot of an ID that is still in the table. A write for an ID
    // that has left it, or of an absent slot, changes nothing.
    void write(LinkPeerID id, std::optional<Slot> slot) {
        if (!slot) return;
        auto found = slots_.find(id);
        if (found == slots_.end()) return;
        found->second = std::move(*slot);
    }

    void markReady(LinkPeerID id, dispatch::Clock::Instant at) {
        if (auto* slot = find(id)) {
            slot->isReady = true;
            slot->readyAt = at;
        }
    }

    // For a frame that arrived sealed and opened (not key confirmations or
    // pairing declines): published now once the session is established, else
    // kept, the newest 16 of them within 4 MiB of payload, except video, which
    // is never kept. The frame is moved from only when it is kept.
    LinkHoldOutcome hold(LinkFrame&& frame, LinkPeerID id) {
        auto* slot = find(id);
        if (!slot) return LinkHoldOutcome::notHeld;
        if (slot->session.state.kind() == LinkSession::State::Kind::established) return LinkHoldOutcome::deliverNow;
        if (frame.kind == LinkFrame::Kind::videoFrame) return LinkHoldOutcome::notHeld;
        auto& held = held_[id];
        const bool pushesOutOldest = held.frames.size() >= LinkHeldFrames::maxFrames;
        const std::size_t kept = held.bytes - (pushesOutOldest ? held.frames.front().payload.size() : 0);
        if (frame.payload.size() > LinkHeldFrames::maxBytes - kept) {
            held.droppedOverBound += 1;
            return held.dropLogGate.tick() ? LinkHoldOutcome::overBoundReported : LinkHoldOutcome::overBound;
        }
        if (pushesOutOldest) {
            held.frames.erase(held.frames.begin());
        }
        held.bytes = kept + frame.payload.size();
        held.frames.push_back(std::move(frame));
        if (slot->hasReportedHeldFrames) return LinkHoldOutcome::heldAgain;
        slot->hasReportedHeldFrames = true;
        return LinkHoldOutcome::heldFirst;
    }

    // The frames held for a peer, oldest first; empty when it has none.
    const std::vector<LinkFrame>& heldFrames(LinkPeerID id) const {
        static const std::vector<LinkFrame> none;
        const auto found = held_.find(id);
        return found == held_.end() ? none : found->second.frames;
    }

    // Frames dropped so far because the held ones would have passed their byte bound.
    std::int64_t droppedHeldFrames(LinkPeerID id) const {
        const auto found = held_.find(id);
        return found == held_.end() ? 0 : found->second.droppedOverBound;
    }

    // The held frames in arrival order, once the session is established; until
    // then nothing, and the frames stay held.
    std::vector<LinkFrame> takeHeldFrames(LinkPeerID id) {
        auto* slot = find(id);
        if (!slot || slot->session.state.kind() != LinkSession::State::Kind::established) return {};
        const auto found = held_.find(id);
        if (found == held_.end()) return {};
        auto frames = std::move(found->second.frames);
        held_.erase(found);
        return frames;
    }

    // Removes and returns the slot when a hello arrives that cannot be the first:
    // its handshake already accepted one, or its session is past handshaking.
    std::optional<Slot> removeOnSecondHello(LinkPeerID id) {
        const auto* slot = find(id);
        if (!slot) return std::nullopt;
        const bool hadHello = slot->handshake && slot->handshake->hasReceivedHello();
        if (!hadHello && slot->session.state.kind() == LinkSession::State::Kind::handshaking) return std::nullopt;
        return remove(id);
    }

    // Checks the value of a received keyConfirm frame, in constant time. A
    // confirmation without an accepted hello, or one that does not match, denies
    // the session; the refused slot stays in the table for the caller to close.
    LinkConfirmOutcome verifyConfirm(ByteView confirmation, LinkPeerID id) {
        auto* slot = find(id);
        if (!slot) return LinkConfirmOutcome::noSlot();
        auto& handshake = slot->handshake;
        if (!handshake || !handshake->claimedPeer) {
            slot->session.state = LinkSession::State::denied();
            return LinkConfirmOutcome::refused();
        }
        if (handshake->isPeerProven) return LinkConfirmOutcome::alreadyProven();
        if (slot->session.state.kind() != LinkSession::State::Kind::handshaking) return LinkConfirmOutcome::refused();
        if (!handshake->secrets || !handshake->secrets->isPeerConfirm(confirmation)) {
            slot->session.state = LinkSession::State::denied();
            return LinkConfirmOutcome::refused();
        }
        handshake->isPeerProven = true;
        return LinkConfirmOutcome::proven(*handshake->claimedPeer);
    }

    // The session's new state; absent when the ID has no slot.
    std::optional<LinkSession::State> applySessionEvent(const LinkSession::Event& event, LinkPeerID id) {
        auto* slot = find(id);
        if (!slot) return std::nullopt;
        return slot->session.handle(event);
    }

    // Denies and removes a peer that awaits the user's approval; in every other
    // state absent, and nothing changes.
    std::optional<Slot> removeDenied(LinkPeerID id) {
        auto* slot = find(id);
        if (!slot || slot->session.state.kind() != LinkSession::State::Kind::awaitingApproval) return std::nullopt;
        slot->session.handle(LinkSession::Event::userDenied());
        return remove(id);
    }

    // Who a frame goes to. Without an ID: every established peer, in admission
    // order. With one: that peer when its session is established, or for a
    // handshake frame as soon as it has a slot; else nobody.
    std::vector<LinkPeerID> recipients(LinkFrame::Kind kind, std::optional<LinkPeerID> to) const {
        auto established = [](const Slot& slot) {
            return slot.session.state.kind() == LinkSession::State::Kind::established;
        };
        std::vector<LinkPeerID> out;
        if (to) {
            const auto found = slots_.find(*to);
            if (found != slots_.end() && (kind == LinkFrame::Kind::handshake || established(found->second))) {
                out.push_back(*to);
            }
            return out;
        }
        for (const auto id : ids_) {
            if (established(slots_.at(id))) out.push_back(id);
        }
        return out;
    }

private:
    Slot* find(LinkPeerID id) {
        auto found = slots_.find(id);
        return found == slots_.end() ? nullptr : &found->second;
    }
    const Slot* find(LinkPeerID id) const {
        auto found = slots_.find(id);
        return found == slots_.end() ? nullptr : &found->second;
    }

    std::int64_t capacity_;
    std::unordered_map<LinkPeerID, Slot> slots_;
    std::unordered_map<LinkPeerID, LinkHeldFrames> held_;  // only peers that have held a frame
    std::vector<LinkPeerID> ids_;  // the keys of slots_, in admission order
    std::uint64_t lastIssuedID_ = 0;
};

}  // namespace orvane::link

template <>
struct fmt::formatter<orvane::link::LinkPeerID> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(orvane::link::LinkPeerID id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(id.description(), ctx);
    }
};

// From a ready connection to an established, encrypted session: hellos, key
// confirmations, the trust store and the user's approval, and the declines a
// listener sends before it closes a dialer it must not link with.
#include "link/service/orvane_link.hpp"

#include <fmt/format.h>

namespace orvane::link {

namespace {

bool isState(const std::optional<LinkSession::State>& state, LinkSession::State::Kind kind) {
    return state && state->kind() == kind;
}

}  // namespace

void OrvaneLink::beginHandshake(LinkPeerID id) {
    auto slot = peers_[id];
    if (!slot) return;
    LinkHandshake handshake(role_, identity_);
    std::optional<Bytes> hello;
    if (role_ == Role::dialer) hello = handshake.makeHello(displayName_, LinkHello::version);
    slot->handshake = std::move(handshake);
    peers_.write(id, std::move(slot));
    // The listener waits for the dialer's hello.
    if (hello) sendFrame(LinkFrame(LinkFrame::Kind::handshake, std::move(*hello)), id);
}

void OrvaneLink::handleHandshakeFrame(const Bytes& payload, LinkPeerID id) {
    if (auto removed = peers_.removeOnSecondHello(id)) {
        log("second hello refused on " + id.description());
        retire(*removed);
        emit(LinkEvent::peerDisconnected(id, "second hello"));
        return;
    }
    auto slot = peers_[id];
    if (!slot || !slot->handshake) return;
    auto outcome = slot->handshake->receiveHello(payload, displayName_);
    peers_.write(id, std::move(slot));

    if (auto* derived = outcome.derived()) {
        if (derived->replyHello) sendFrame(LinkFrame(LinkFrame::Kind::handshake, std::move(*derived->replyHello)), id);
        slot = peers_[id];
        if (!slot) return;
        slot->cipher = std::move(derived->cipher);
        peers_.write(id, std::move(slot));
        if (const auto wanted = pairingPolicy_.selectedFingerprint(); wanted && *wanted != derived->peer.fingerprint()) {
            declineNotSelectedPeer(derived->peer, id);
            return;
        }
        emit(LinkEvent::peerIdentified(id, derived->peer));
        sendSealedControl(derived->confirm.kind, std::move(derived->confirm.payload), id, std::nullopt);
        return;
    }
    if (auto* legacy = outcome.legacyPeer()) {
        log("older OrvaneCam on " + id.description() + " declined — it cannot prove its key, it must update");
        sendFrame(LinkFrame(LinkFrame::Kind::handshake, std::move(legacy->replyHello)), id);
        slot = peers_[id];
        if (!slot) return;
        slot->cipher = std::move(legacy->declineCipher);
        peers_.write(id, std::move(slot));
        const PairingDecline decline{PairingDecline::Reason::updateRequired, ""};
        sendSealedControl(LinkFrame::Kind::pairingDeclined, decline.encoded(), id, "older OrvaneCam declined");
        return;
    }
    if (outcome.kind() == LinkHandshake::HelloOutcome::Kind::olderPhone) {
        log("the phone runs an older Orvane, update it");
        handshakeFailed("the phone runs an older Orvane", id);
        return;
    }
    handshakeFailed("malformed handshake", id);
}

void OrvaneLink::handleKeyConfirm(const Bytes& payload, LinkPeerID id) {
    const auto outcome = peers_.verifyConfirm(payload, id);
    if (outcome.kind == LinkConfirmOutcome::Kind::refused) {
        log("handshake failed on " + id.description() +
            ": key confirmation refused — it does not match, or the slot was refused");
        closePeer(id, "key confirmation refused");
        return;
    }
    if (outcome.kind != LinkConfirmOutcome::Kind::proven) return;
    const LinkPeerIdentity& peer = *outcome.peer;

    if (auto slot = peers_[id]) {
        if (slot->helloTimer) slot->helloTimer->cancel();
        slot->helloTimer.reset();
        peers_.write(id, std::move(slot));
    }
    const std::string fingerprint = peer.fingerprint();
    log(id.description() + " proved its key [" + fingerprint + "]");

    if (trustStore_ && !trustStore_->isTrusted(peer.publicKey)) {
        const auto state = peers_.applySessionEvent(LinkSession::Event::helloFromUnknownPeer(peer), id);
        if (isState(state, LinkSession::State::Kind::awaitingApproval)) {
            log("awaiting approval for \"" + peer.name + "\" [" + fingerprint + "] on " + id.description());
            emit(LinkEvent::approvalRequired(id, peer));
        }
        return;
    }
    advanceSession(LinkSession::Event::helloFromTrustedPeer(peer), peer, id);
}

void OrvaneLink::advanceSession(const LinkSession::Event& event, const LinkPeerIdentity& peer, LinkPeerID id) {
    if (isState(peers_.applySessionEvent(event, id), LinkSession::State::Kind::established)) sessionEstablished(peer, id);
}

void OrvaneLink::sessionEstablished(const LinkPeerIdentity& peer, LinkPeerID id) {
    // Liveness judges the session from here: a peer that is still waiting for its
    // own user's approval sends nothing, and is not judged, until it is approved.
    if (auto slot = peers_[id]) {
        restartLivenessJudgement(*slot);
        peers_.write(id, std::move(slot));
    }
    log("session established with \"" + peer.name + "\" [" + peer.fingerprint() + "] on " + id.description() +
        " — encrypted");
    emit(LinkEvent::sessionEstablished(id, peer.name));
    // Frames that came while the session was being confirmed or approved, in arrival order.
    for (auto& frame : peers_.takeHeldFrames(id)) emit(LinkEvent::received(id, std::move(frame)));
}

void OrvaneLink::approvePendingPeerImpl(LinkPeerID id) {
    const auto slot = peers_[id];
    if (!slot || slot->session.state.kind() != LinkSession::State::Kind::awaitingApproval) return;
    const LinkPeerIdentity peer = *slot->session.state.peer();
    if (trustStore_) trustStore_->trust(peer);
    advanceSession(LinkSession::Event::userApproved(), peer, id);
}

void OrvaneLink::denyPendingPeerImpl(LinkPeerID id) {
    auto removed = peers_.removeDenied(id);
    if (!removed) return;
    log(id.description() + " denied by the user");
    retire(*removed);
    emit(LinkEvent::peerDisconnected(id, "denied"));
}

void OrvaneLink::declineNotSelectedPeer(const LinkPeerIdentity& peer, LinkPeerID id) {
    log("declining \"" + peer.name + "\" [" + peer.fingerprint() + "] — not the selected device");
    const PairingDecline decline{PairingDecline::Reason::notSelected, selectedPeerName_};
    sendSealedControl(LinkFrame::Kind::pairingDeclined, decline.encoded(), id, "not the selected device");
}

void OrvaneLink::sendSealedControl(LinkFrame::Kind kind, Bytes payload, LinkPeerID id,
                                   std::optional<std::string> closeReason) {
    if (kind != LinkFrame::Kind::pairingDeclined && kind != LinkFrame::Kind::keyConfirm) return;
    if (!peers_[id]) return;
    // Denied from here on: nothing more is published for or broadcast to this peer.
    if (closeReason) peers_.applySessionEvent(LinkSession::Event::handshakeFailed(), id);
    auto slot = peers_[id];
    auto sealed = sealForSend(LinkFrame(kind, std::move(payload)), *slot);
    const auto connection = slot->connection;
    peers_.write(id, std::move(slot));

    if (!sealed) {
        if (closeReason) closePeer(id, *closeReason);
        return;
    }
    // The close waits for the send completion, so the decline reaches the peer first.
    connection->sendPieces(std::move(*sealed), [weak = weak_from_this(), id, closeReason](std::error_code) {
        if (!closeReason) return;
        if (auto self = weak.lock()) self->closePeer(id, *closeReason);
    });
}

void OrvaneLink::handshakeFailed(std::string reason, LinkPeerID id) {
    if (!peers_.applySessionEvent(LinkSession::Event::handshakeFailed(), id)) return;
    log("handshake failed on " + id.description() + ": " + reason);
    closePeer(id, std::move(reason));
}

void OrvaneLink::setPairingPolicyImpl(LinkPairingPolicy policy, std::string selectedPeerName) {
    pairingPolicy_ = std::move(policy);
    selectedPeerName_ = std::move(selectedPeerName);
    if (const auto fingerprint = pairingPolicy_.selectedFingerprint()) {
        log("pairing policy → only [" + *fingerprint + "]");
    } else {
        log("pairing policy → any device");
    }
}

}  // namespace orvane::link

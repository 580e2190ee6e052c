// The controller's answer to what the link service reports.

#include "app/core/link_controller.hpp"

#include "link/link_peer_identity.hpp"

namespace orvane::app {

void LinkController::handleEvent(const link::LinkEvent& event) {
    if (!isDiscovering_) return;
    using E = link::LinkEvent;
    if (const auto* state = event.get<E::State>()) {
        appendLine(state->line);
    } else if (const auto* connected = event.get<E::PeerConnected>()) {
        setPeer(connected->name);
        appendLine("connected to " + connected->name + " — awaiting approval on the iPhone");
    } else if (const auto* approval = event.get<E::ApprovalRequired>()) {
        // The service writes its own "awaiting approval" line.
        setPendingApproval(PendingApproval{approval->id, approval->identity.name, approval->identity.fingerprint()});
    } else if (const auto* established = event.get<E::SessionEstablished>()) {
        appendLine("session established with " + established->name + " — encrypted");
        if (pendingApproval_ && pendingApproval_->id == established->id) setPendingApproval(std::nullopt);
        // The name the phone was discovered and dialed under, which its hello may not repeat.
        const std::string rosterName = peer_.value_or(established->name);
        PeerRoster roster = roster_;
        roster.declines.erase(rosterName);
        roster.reachable.insert(rosterName);
        if (identifiedPeerFingerprint_) roster.fingerprints[rosterName] = *identifiedPeerFingerprint_;
        setRoster(std::move(roster));
        send(link::LinkFrame::Kind::hello, Bytes(displayName_.begin(), displayName_.end()));
        send(link::LinkFrame::Kind::streamConfig, streamConfig().encoded());
    } else if (const auto* disconnected = event.get<E::PeerDisconnected>()) {
        setPeer(std::nullopt);
        identifiedPeerFingerprint_.reset();
        appendLine("disconnected: " + disconnected->reason + " — holding the virtual camera open");
        restartVideo();
        clearControl();
        if (pendingApproval_ && pendingApproval_->id == disconnected->id) setPendingApproval(std::nullopt);
    } else if (const auto* received = event.get<E::Received>()) {
        handleFrame(received->frame);
    } else if (const auto* discovered = event.get<E::PeersDiscovered>()) {
        PeerRoster roster = roster_;
        roster.reachable.clear();
        for (const auto& candidate : discovered->candidates) roster.reachable.insert(candidate.name);
        setRoster(std::move(roster));
        applyDialAim();
    } else if (const auto* identified = event.get<E::PeerIdentified>()) {
        identifiedPeerFingerprint_ = identified->identity.fingerprint();
        appendLine("identified " + identified->identity.name + " [" + *identifiedPeerFingerprint_ + "]");
    } else if (const auto* declined = event.get<E::PairingDeclined>()) {
        noteDecline(declined->decline);
    }
    // keyframeNeeded: the phone's business.
}

void LinkController::noteDecline(const link::PairingDecline& decline) {
    if (!peer_) return;
    const std::string& phone = *peer_;
    PeerRoster roster = roster_;
    std::string line;
    if (decline.reason == link::PairingDecline::Reason::updateRequired) {
        roster.declines.insert_or_assign(phone, DeclineNote::updateRequired());
        line = "Orvane on " + phone + " is newer than this app, update OrvaneCam";
    } else {
        const std::string other = decline.selectedPeerName.empty() ? "another device" : decline.selectedPeerName;
        roster.declines.insert_or_assign(phone, DeclineNote::choseAnother(other));
        line = "not selected on " + phone + " — it is linked with " + other;
    }
    setRoster(std::move(roster));
    appendLine(line);
    applyDialAim();
}

void LinkController::clearControl() {
    if (isControlCapable_) {
        isControlCapable_ = false;
        Q_EMIT isControlCapableChanged();
    }
    if (controlState_) {
        controlState_.reset();
        Q_EMIT controlStateChanged();
    }
    if (recordStartedAt_) {
        recordStartedAt_.reset();
        Q_EMIT recordStartedAtChanged();
    }
}

}  // namespace orvane::app

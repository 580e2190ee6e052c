// One connection's life as the service sees it: its platform states, the connect
// watchdog, the hello timer, and closing a peer with an event and a reconnection
// decision.
#include "link/service/orvane_link.hpp"

#include <fmt/format.h>

namespace orvane::link {

namespace {

std::string interfacesText(const net::Connection& connection) {
    const auto interfaces = connection.availableInterfaces();
    if (interfaces.empty()) return "unknown";
    std::string out;
    for (const auto& itf : interfaces) {
        if (!out.empty()) out += ", ";
        out += net::text(itf);
    }
    return out;
}

}  // namespace

void OrvaneLink::handleConnectionState(net::State state, LinkPeerID id) {
    switch (state.kind) {
        case net::State::Kind::failed:
            closePeer(id, state.error.message());
            return;
        case net::State::Kind::cancelled:
            closePeer(id, "cancelled");
            return;
        case net::State::Kind::ready:
            break;
        default:
            log("connection " + net::describe(state));
            return;
    }

    if (!peers_[id]) return;
    peers_.markReady(id, executor_->now());
    auto slot = peers_[id];
    if (slot->watchdog) slot->watchdog->cancel();
    slot->watchdog.reset();
    peers_.write(id, slot);
    startHelloTimer(id);
    reconnectAttempts_ = 0;
    connectedPeerVanished_ = false;
    machine_.handle(Machine::Established{});
    startLiveness(id);

    std::string line = "connected via " + interfacesText(*slot->connection) + " [mode: " +
                       std::string(rawValue(linkPath_)) + "]";
    log(line);
    log_.info("peer connected: {} as {}", slot->peerName, id);
    emit(LinkEvent::peerConnected(id, slot->peerName, std::move(line)));
    beginHandshake(id);
}

void OrvaneLink::startConnectWatchdog(LinkPeerID id) {
    auto slot = peers_[id];
    if (!slot) return;
    if (slot->watchdog) slot->watchdog->cancel();
    slot->watchdog = executor_->after(timings_.connectTimeout, [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->connectTimedOut(id);
    });
    peers_.write(id, std::move(slot));
}

void OrvaneLink::connectTimedOut(LinkPeerID id) {
    const auto slot = peers_[id];
    if (!slot || slot->isReady) return;
    if (role_ == Role::dialer) {
        log("connect timed out — retrying");
        performReconnectAction(machine_.handle(Machine::Dropped{}), true);
        return;
    }
    log("inbound " + id.description() + " never became ready — dropping it");
    if (auto removed = peers_.remove(id)) retire(*removed);
}

void OrvaneLink::startHelloTimer(LinkPeerID id) {
    auto slot = peers_[id];
    if (!slot) return;
    if (slot->helloTimer) slot->helloTimer->cancel();
    slot->helloTimer = executor_->after(timings_.helloTimeout, [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->helloTimerFired(id);
    });
    peers_.write(id, std::move(slot));
}

void OrvaneLink::helloTimerFired(LinkPeerID id) {
    if (!slotReadyForHelloTimeout(id, executor_->now())) return;
    if (role_ == Role::dialer) {
        handshakeFailed("no key confirmation", id);
        return;
    }
    log("handshake timed out — no hello");
    closePeer(id, "no hello");
}

bool OrvaneLink::slotReadyForHelloTimeout(LinkPeerID id, dispatch::Clock::Instant now) const {
    const auto slot = peers_[id];
    return slot && slot->readyAt && slot->session.state.kind() == LinkSession::State::Kind::handshaking &&
           now - *slot->readyAt >= timings_.helloTimeout;
}

void OrvaneLink::closePeer(LinkPeerID id, std::string reason) {
    auto slot = peers_.remove(id);
    if (!slot) return;
    retire(*slot);
    emit(LinkEvent::peerDisconnected(id, std::move(reason)));
    performReconnectAction(machine_.handle(Machine::Dropped{}), true);
}

}  // namespace orvane::link

#include "link/service/orvane_link.hpp"

#include "platform/dispatch/serial_queue.hpp"

#include <fmt/format.h>

#include <utility>

namespace orvane::link {

net::Parameters linkParameters(LinkPath path) {
    net::Parameters parameters;
    parameters.includePeerToPeer = false;
    parameters.requiredInterfaceType = requiredInterfaceType(path);
    parameters.noDelay = true;
    parameters.enableKeepalive = true;
    parameters.keepaliveIdle = 5;
    parameters.keepaliveInterval = 2;
    parameters.keepaliveCount = 3;
    return parameters;
}

std::string durationText(dispatch::Clock::Duration duration) {
    std::string number = fmt::format("{}", dispatch::seconds(duration));
    if (number.find_first_of(".en") == std::string::npos) number += ".0";
    return number + " seconds";
}

OrvaneLink::OrvaneLink(std::shared_ptr<dispatch::Executor> executor, std::shared_ptr<net::Factory> net,
                       LinkIdentity identity, Role role, std::string displayName,
                       std::shared_ptr<LinkTrustStore> trustStore, LinkTimings timings)
    : log_(std::string(logSubsystem), std::string(logCategory)),
      executor_(std::move(executor)),
      net_(std::move(net)),
      peers_(role == Role::dialer ? 1 : maxListenerPeers),
      timings_(timings),
      events_(std::make_shared<LinkEventStream>()),
      identity_(std::move(identity)),
      role_(role),
      trustStore_(std::move(trustStore)),
      displayName_(std::move(displayName)),
      fingerprint_(identity_.fingerprint()) {}

std::shared_ptr<OrvaneLink> OrvaneLink::create(std::shared_ptr<dispatch::Executor> executor,
                                               std::shared_ptr<net::Factory> net, LinkIdentity identity, Role role,
                                               std::string displayName, std::shared_ptr<LinkTrustStore> trustStore,
                                               LinkTimings timings) {
    return std::shared_ptr<OrvaneLink>(new OrvaneLink(std::move(executor), std::move(net), std::move(identity), role,
                                                      std::move(displayName), std::move(trustStore), timings));
}

std::shared_ptr<OrvaneLink> OrvaneLink::create(LinkRuntime& runtime, std::shared_ptr<net::Factory> net,
                                               LinkIdentity identity, Role role, std::string displayName,
                                               std::shared_ptr<LinkTrustStore> trustStore, LinkTimings timings) {
    auto* link = new OrvaneLink(std::make_shared<dispatch::QueueExecutor>(runtime), std::move(net),
                                std::move(identity), role, std::move(displayName), std::move(trustStore), timings);
    // Always a job of its own: even on the link thread the last reference may go
    // inside a network object's callback, which must not see its owner vanish.
    return std::shared_ptr<OrvaneLink>(link, [&runtime](OrvaneLink* p) { runtime.post([p] { delete p; }); });
}

OrvaneLink::~OrvaneLink() {
    for (auto& slot : peers_.removeAll()) retire(slot);
    if (listener_) {
        listener_->setStateHandler(nullptr);
        listener_->setNewConnectionHandler(nullptr);
        listener_->cancel();
    }
    if (browser_) {
        browser_->setStateHandler(nullptr);
        browser_->setResultsHandler(nullptr);
        browser_->cancel();
    }
}

// Public operations: each enters the service as one job that holds it strongly,
// as a caller awaiting the actor would.

template <typename F>
void OrvaneLink::enter(F&& job) {
    executor_->post([self = shared_from_this(), job = std::forward<F>(job)]() mutable { job(*self); });
}

void OrvaneLink::advertise(std::string displayName) {
    enter([name = std::move(displayName)](OrvaneLink& s) mutable { s.advertiseImpl(std::move(name)); });
}

void OrvaneLink::refreshAdvertising() {
    enter([](OrvaneLink& s) { s.refreshAdvertisingImpl(); });
}

void OrvaneLink::discover(LinkPath path) {
    enter([path](OrvaneLink& s) { s.discoverImpl(path); });
}

void OrvaneLink::setReceiveLivenessEnabled(bool enabled) {
    enter([enabled](OrvaneLink& s) { s.receiveLivenessEnabled_ = enabled; });
}

void OrvaneLink::setDialSelection(LinkDialSelection selection) {
    enter([selection = std::move(selection)](OrvaneLink& s) mutable { s.setDialSelectionImpl(std::move(selection)); });
}

void OrvaneLink::send(LinkFrame frame) {
    enter([frame = std::move(frame)](OrvaneLink& s) mutable { s.sendFrame(std::move(frame), std::nullopt); });
}

void OrvaneLink::send(LinkFrame frame, LinkPeerID to) {
    enter([frame = std::move(frame), to](OrvaneLink& s) mutable { s.sendFrame(std::move(frame), to); });
}

void OrvaneLink::stop() {
    enter([](OrvaneLink& s) { s.stopImpl(); });
}

void OrvaneLink::approvePendingPeer(LinkPeerID id) {
    enter([id](OrvaneLink& s) { s.approvePendingPeerImpl(id); });
}

void OrvaneLink::denyPendingPeer(LinkPeerID id) {
    enter([id](OrvaneLink& s) { s.denyPendingPeerImpl(id); });
}

void OrvaneLink::setPairingPolicy(LinkPairingPolicy policy, std::string selectedPeerName) {
    enter([policy = std::move(policy), name = std::move(selectedPeerName)](OrvaneLink& s) mutable {
        s.setPairingPolicyImpl(std::move(policy), std::move(name));
    });
}

void OrvaneLink::forgetAllPeers() {
    enter([](OrvaneLink& s) {
        if (s.trustStore_) s.trustStore_->forgetAll();
    });
}

// Inside the service.

void OrvaneLink::stopImpl() {
    closeAllPeers();
    machine_ = Machine{};
    reconnectAttempts_ = 0;
    advertisedName_.reset();
    wantsDiscovery_ = false;
    connectedPeerVanished_ = false;
    if (listener_) {
        listener_->setStateHandler(nullptr);
        listener_->cancel();
        listener_.reset();
    }
    if (browser_) {
        // Its handlers stay, so its final cancelled state is logged like any other.
        browser_->cancel();
        browser_.reset();
    }
}

void OrvaneLink::closeAllPeers(std::optional<std::string_view> reason) {
    for (auto& slot : peers_.removeAll()) {
        retire(slot);
        if (reason) emit(LinkEvent::peerDisconnected(slot.id, std::string(*reason)));
    }
}

void OrvaneLink::retire(Slot& slot) {
    for (auto* task : {&slot.livenessTask, &slot.watchdog, &slot.helloTimer, &slot.receiveLoop}) {
        if (*task) task->value().cancel();
        task->reset();
    }
    // The handler goes first, so the cancelled state never reaches the service.
    slot.connection->setStateHandler(nullptr);
    slot.connection->cancel();
}

void OrvaneLink::log(std::string line) {
    log_.info("{}", line);
    emit(LinkEvent::state(std::move(line)));
}

void OrvaneLink::emit(LinkEvent event) { events_->yield(std::move(event)); }

}  // namespace orvane::link

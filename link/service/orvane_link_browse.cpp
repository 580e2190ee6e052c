// The dialer side: browse over the chosen path, pick the phone to call, let the
// reconnection machine decide, redial and re-browse with backoff, and adopt
// every connection, dialed or inbound, into the peer table.
#include "link/service/orvane_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace orvane::link {

namespace {

std::string serviceName(const net::Endpoint& endpoint) {
    if (const auto* service = std::get_if<net::ServiceEndpoint>(&endpoint)) return service->name;
    return net::text(endpoint);
}

// A service endpoint as "<name> on <interface>"; anything else as its text.
std::string endpointText(const net::Endpoint& endpoint) {
    if (const auto* service = std::get_if<net::ServiceEndpoint>(&endpoint)) return net::text(*service);
    return net::text(endpoint);
}

std::string selectionText(const LinkDialSelection& selection) {
    switch (selection.kind()) {
        case LinkDialSelection::Kind::anyPeer: return "any device";
        case LinkDialSelection::Kind::noDevice: return "no device";
        case LinkDialSelection::Kind::only: return "only \"" + selection.selectedName().value_or("") + "\"";
    }
    return "any device";
}

}  // namespace

void OrvaneLink::discoverImpl(LinkPath path) {
    if (browser_) {
        log("discover ignored — already browsing");
        return;
    }
    wantsDiscovery_ = true;
    linkPath_ = path;
    startBrowsing();
}

void OrvaneLink::startBrowsing() {
    auto browser = net_->makeBrowser(std::string(serviceType), linkParameters(linkPath_));
    browser->setStateHandler(
        [weak = weak_from_this(), reporting = std::weak_ptr<net::Browser>(browser)](net::State state) {
            if (auto self = weak.lock()) self->handleBrowserState(state, reporting.lock());
        });
    browser->setResultsHandler([weak = weak_from_this()](std::vector<net::BrowseResult> results) {
        if (auto self = weak.lock()) self->handleBrowseResults(results);
    });
    browser_ = browser;
    browser->start();
    log(fmt::format("discovering {}…", serviceType));
}

void OrvaneLink::handleBrowserState(net::State state, const std::shared_ptr<net::Browser>& reporting) {
    log("browser " + net::describe(state));
    if (state.kind == net::State::Kind::failed && reporting && reporting == browser_) {
        reporting->cancel();
        browser_.reset();
        executor_->after(timings_.restartDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->afterBrowserRestartDelay();
        });
    }
}

void OrvaneLink::afterBrowserRestartDelay() {
    if (!wantsDiscovery_ || browser_) return;
    log("browser died — re-browsing");
    startBrowsing();
}

void OrvaneLink::handleBrowseResults(const std::vector<net::BrowseResult>& results) {
    std::vector<LinkPeerEndpoint> endpoints;
    std::map<std::string, std::vector<net::Interface>, std::less<>> interfaces;
    for (const auto& result : results) {
        std::string name = serviceName(result.endpoint);
        auto& seenOn = interfaces[name];
        if (std::find_if(endpoints.begin(), endpoints.end(), [&](const auto& e) { return e.name() == name; }) ==
            endpoints.end()) {
            endpoints.emplace_back(name, result.endpoint);
        }
        seenOn.insert(seenOn.end(), result.interfaces.begin(), result.interfaces.end());
    }

    if (const auto* connected = std::get_if<Machine::Connected>(&machine_.state())) {
        const bool listed = std::find(endpoints.begin(), endpoints.end(), connected->peer) != endpoints.end();
        if (!listed) {
            connectedPeerVanished_ = true;
        } else if (connectedPeerVanished_ && !peers_.ids().empty()) {
            peerReadvertised(peers_.ids().front());
        }
    }

    lastBrowseEndpoints_ = endpoints;
    std::vector<LinkPeerCandidate> offered;
    offered.reserve(endpoints.size());
    for (const auto& e : endpoints) offered.push_back({e.name()});
    emit(LinkEvent::peersDiscovered(std::move(offered)));

    std::vector<LinkPeerEndpoint> candidates;
    std::vector<std::vector<net::InterfaceType>> types;
    for (const auto& e : endpoints) {
        if (!dialSelection_.admits(e.name())) continue;
        candidates.push_back(e);
        auto& candidateTypes = types.emplace_back();
        for (const auto& itf : interfaces[e.name()]) candidateTypes.push_back(itf.type);
    }

    if (const auto index = LinkEndpointSelection::indexToDial(types, requiredInterfaceType(linkPath_))) {
        const auto& chosen = candidates[*index];
        discoverEndpoint(LinkPeerEndpoint(chosen.name(), endpointOnInterface(chosen, interfaces[chosen.name()])));
    } else if (!candidates.empty()) {
        log("waiting — \"" + candidates.front().name() + "\" not seen on " + std::string(title(linkPath_)) + " yet");
    }
}

void OrvaneLink::peerReadvertised(LinkPeerID id) {
    const auto slot = peers_[id];
    if (receiveLivenessEnabled_ && slot && slot->livenessJudge.isFlowing()) {
        connectedPeerVanished_ = false;
        log("peer re-advertised while frames still flow — keeping the connection");
        return;
    }
    log("peer re-advertised after vanishing — assuming it restarted");
    closePeer(id, "peer restarted");
}

net::Endpoint OrvaneLink::endpointOnInterface(const LinkPeerEndpoint& peer,
                                              const std::vector<net::Interface>& interfaces) const {
    const auto wanted = requiredInterfaceType(linkPath_);
    const auto* service = std::get_if<net::ServiceEndpoint>(&peer.endpoint());
    if (!wanted || !service) return peer.endpoint();
    for (const auto& itf : interfaces) {
        if (itf.type == *wanted) return net::ServiceEndpoint{service->name, service->type, service->domain, itf};
    }
    return peer.endpoint();
}

void OrvaneLink::discoverEndpoint(const LinkPeerEndpoint& peer) {
    log("discovered " + endpointText(peer.endpoint()));
    const auto action = machine_.handle(Machine::Discovered{peer});
    if (const auto* dialAction = std::get_if<Machine::Dial>(&action)) {
        // A different phone replaces the current one; its client state must be cleared.
        closeAllPeers("switched to another device");
        dial(dialAction->peer);
    } else if (std::holds_alternative<Machine::Rediscover>(action)) {
        rediscover();
    }
}

dispatch::Clock::Duration OrvaneLink::nextBackoffDelay() {
    ++reconnectAttempts_;
    return timings_.backoffDelay(reconnectAttempts_);
}

void OrvaneLink::performReconnectAction(const Machine::Action& action, bool backoff) {
    if (std::holds_alternative<Machine::Rediscover>(action)) {
        rediscover();
        return;
    }
    const auto* dialAction = std::get_if<Machine::Dial>(&action);
    if (!dialAction) return;
    closeAllPeers();
    if (!backoff) {
        dial(dialAction->peer);
        return;
    }
    const auto delay = nextBackoffDelay();
    log("reconnecting in " + durationText(delay) + "…");
    executor_->after(delay, [weak = weak_from_this(), peer = dialAction->peer] {
        if (auto self = weak.lock()) self->afterRedialDelay(peer);
    });
}

void OrvaneLink::afterRedialDelay(const LinkPeerEndpoint& peer) {
    if (!peers_.ids().empty()) return;
    const auto* dialing = std::get_if<Machine::Dialing>(&machine_.state());
    if (dialing && dialing->peer.name() == peer.name()) dial(peer);
}

void OrvaneLink::dial(const LinkPeerEndpoint& peer) {
    if (!dialSelection_.admits(peer.name())) {
        log("not dialing \"" + peer.name() + "\" — not the selected device");
        // Forget the refused phone, so that the next admitted discovery dials.
        machine_ = Machine{};
        return;
    }
    auto connection = net_->makeConnection(peer.endpoint(), linkParameters(linkPath_));
    closeAllPeers("switched to another device");
    adoptConnection(std::move(connection), peer.name());
}

void OrvaneLink::adoptConnection(Connection connection, std::string peerName) {
    const auto id = peers_.add(connection, std::move(peerName));
    if (!id) {
        log(fmt::format("refusing — {} peers already linked", maxListenerPeers));
        connection->cancel();
        return;
    }
    connection->setStateHandler([weak = weak_from_this(), id = *id](net::State state) {
        if (auto self = weak.lock()) self->handleConnectionState(state, id);
    });
    startReceiveLoop(connection, *id);
    connection->start();
    startConnectWatchdog(*id);
}

void OrvaneLink::rediscover() {
    closeAllPeers();
    if (!wantsDiscovery_) return;
    const auto delay = nextBackoffDelay();
    log("dial never connected — re-browsing in " + durationText(delay));
    if (browser_) {
        browser_->setResultsHandler(nullptr);
        browser_->setStateHandler(nullptr);
        browser_->cancel();
        browser_.reset();
    }
    executor_->after(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->afterRebrowseDelay();
    });
}

void OrvaneLink::afterRebrowseDelay() {
    if (wantsDiscovery_ && !browser_) startBrowsing();
}

void OrvaneLink::setDialSelectionImpl(LinkDialSelection selection) {
    dialSelection_ = std::move(selection);
    log("dial selection → " + selectionText(dialSelection_));

    if (!peers_.ids().empty()) {
        const auto id = peers_.ids().front();
        const auto slot = peers_[id];
        const bool deselected =
            dialSelection_.kind() == LinkDialSelection::Kind::noDevice ||
            (dialSelection_.kind() == LinkDialSelection::Kind::only && !dialSelection_.admits(slot->peerName));
        if (deselected) {
            log("\"" + slot->peerName + "\" is no longer the selected device — closing");
            closePeer(id, "deselected");
        }
    }

    // Only while browsing: stale results from before a stop must not be dialed.
    if (!wantsDiscovery_) return;
    for (const auto& endpoint : lastBrowseEndpoints_) {
        if (dialSelection_.admits(endpoint.name())) {
            discoverEndpoint(endpoint);
            return;
        }
    }
}

}  // namespace orvane::link

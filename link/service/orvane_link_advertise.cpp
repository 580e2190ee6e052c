// The listener side: advertise under a display name, accept dialers, and make a
// failed listener again after a pause.
#include "link/service/orvane_link.hpp"

#include <fmt/format.h>

namespace orvane::link {

void OrvaneLink::advertiseImpl(std::string displayName) {
    stopImpl();
    advertisedName_ = displayName;
    startListener(displayName);
}

void OrvaneLink::refreshAdvertisingImpl() {
    if (!advertisedName_) return;
    if (listener_ && listener_->state().kind == net::State::Kind::ready) return;
    if (listener_) {
        listener_->setStateHandler(nullptr);
        listener_->cancel();
        listener_.reset();
    }
    startListener(*advertisedName_);
}

void OrvaneLink::startListener(const std::string& displayName) {
    std::shared_ptr<net::Listener> listener;
    try {
        listener = net_->makeListener(linkParameters(LinkPath::auto_));
    } catch (const std::system_error& error) {
        log("listener failed: " + error.code().message());
        return;
    } catch (const std::exception& error) {
        log(std::string("listener failed: ") + error.what());
        return;
    }
    listener->setService(displayName, std::string(serviceType));
    listener->setStateHandler(
        [weak = weak_from_this(), reporting = std::weak_ptr<net::Listener>(listener)](net::State state) {
            if (auto self = weak.lock()) self->handleListenerState(state, reporting.lock());
        });
    listener->setNewConnectionHandler([weak = weak_from_this()](std::shared_ptr<net::Connection> connection) {
        auto self = weak.lock();
        if (!self) return;
        const std::string remote = net::text(connection->endpoint());
        self->log("inbound connection from " + remote);
        self->adoptConnection(std::move(connection), remote);
    });
    listener_ = listener;
    listener->start();
    log("advertising as \"" + displayName + "\"");
}

void OrvaneLink::handleListenerState(net::State state, const std::shared_ptr<net::Listener>& reporting) {
    bool logged = false;
    if (state.kind == net::State::Kind::ready) {
        std::optional<std::uint16_t> port = reporting ? reporting->port() : std::nullopt;
        if (!port && listener_) port = listener_->port();
        if (port) {
            log(fmt::format("listener ready on port {}", *port));
            logged = true;
        }
    }
    if (!logged) log("listener " + net::describe(state));

    if (state.kind == net::State::Kind::failed && reporting && reporting == listener_) {
        reporting->cancel();
        listener_.reset();
        executor_->after(timings_.restartDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->afterListenerRestartDelay();
        });
    }
}

void OrvaneLink::afterListenerRestartDelay() {
    if (!advertisedName_ || listener_) return;
    log("listener died — re-advertising");
    startListener(*advertisedName_);
}

}  // namespace orvane::link

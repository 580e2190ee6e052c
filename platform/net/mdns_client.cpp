#include "platform/net/mdns_client.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <avahi-common/error.h>

#include <algorithm>

namespace orvane::platform::net {

namespace {
class AvahiCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "avahi"; }
    std::string message(int code) const override { return avahi_strerror(code); }
};
}  // namespace

const std::error_category& avahiCategory() {
    static const AvahiCategory category;
    return category;
}

MdnsClient::MdnsClient(asio::io_context& io) : io_(io), poll_(io) {}

MdnsClient::~MdnsClient() {
    for (auto* c : retired_) avahi_client_free(c);
    if (client_) avahi_client_free(client_);
}

AvahiClient* MdnsClient::acquire(std::error_code& error) {
    error.clear();
    if (client_) return client_;
    int err = 0;
    // Callbacks that run inside avahi_client_new() only record the state: the
    // caller looks at it once we return.
    creating_ = true;
    state_ = AVAHI_CLIENT_CONNECTING;
    AvahiClient* c = avahi_client_new(poll_.poll(), AVAHI_CLIENT_NO_FAIL, &MdnsClient::clientCallback, this, &err);
    creating_ = false;
    if (!c) {
        error = avahiError(err ? err : AVAHI_ERR_FAILURE);
        return nullptr;
    }
    if (state_ == AVAHI_CLIENT_FAILURE) {
        error = avahiError(avahi_client_errno(c));
        retire(c);
        return nullptr;
    }
    client_ = c;
    return client_;
}

void MdnsClient::addObserver(std::weak_ptr<Observer> observer) { observers_.push_back(std::move(observer)); }

void MdnsClient::removeObserver(const Observer* observer) {
    std::erase_if(observers_, [observer](const std::weak_ptr<Observer>& w) {
        auto o = w.lock();
        return !o || o.get() == observer;
    });
}

void MdnsClient::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    static_cast<MdnsClient*>(userdata)->changed(client, state);
}

void MdnsClient::changed(AvahiClient* client, AvahiClientState state) {
    if (creating_) {
        state_ = state;
        return;
    }
    if (client != client_) return;  // a retired client
    const bool wasConnected = isConnected(state_);
    state_ = state;
    std::error_code error;
    // A client that drops back to CONNECTING lost the daemon: the daemon has forgotten
    // every object made on it, so it counts as failed like the FAILURE state.
    const bool lost = state == AVAHI_CLIENT_FAILURE || (state == AVAHI_CLIENT_CONNECTING && wasConnected);
    if (lost) {
        const int err = avahi_client_errno(client);
        error = avahiError(err && err != AVAHI_ERR_NO_DAEMON ? err : AVAHI_ERR_DISCONNECTED);
        client_ = nullptr;
        state = AVAHI_CLIENT_FAILURE;
    }
    auto observers = observers_;
    for (auto& w : observers) {
        if (auto o = w.lock()) o->mdnsClientChanged(client, state, error);
    }
    if (lost) {
        // Each of them was told; observers of the next client register anew.
        std::erase_if(observers_, [&observers](const std::weak_ptr<Observer>& w) {
            auto o = w.lock();
            return !o || std::any_of(observers.begin(), observers.end(),
                                     [&o](const std::weak_ptr<Observer>& told) { return told.lock() == o; });
        });
        retire(client);
    }
}

void MdnsClient::retire(AvahiClient* client) {
    retired_.push_back(client);
    asio::post(io_, [weak = weak_from_this(), client] {
        auto self = weak.lock();
        if (!self) return;
        auto it = std::find(self->retired_.begin(), self->retired_.end(), client);
        if (it == self->retired_.end()) return;
        self->retired_.erase(it);
        avahi_client_free(client);
    });
}

}  // namespace orvane::platform::net

#include "platform/net/asio_objects.hpp"

#include <asio/post.hpp>
#include <avahi-common/error.h>

#include <algorithm>

namespace orvane::platform::net {

AsioBrowser::AsioBrowser(std::shared_ptr<MdnsClient> mdns, InterfaceClassifier classify, std::string serviceType,
                         Parameters parameters)
    : io_(mdns->io()),
      mdns_(std::move(mdns)),
      classify_(std::move(classify)),
      serviceType_(std::move(serviceType)),
      parameters_(parameters) {}

AsioBrowser::~AsioBrowser() {
    freeBrowser();
    mdns_->removeObserver(this);
}

void AsioBrowser::setState(State state) {
    if (state == state_) return;
    state_ = state;
    asio::post(io_, [self = shared_from_this(), state] {
        if (self->cancelled_ && state.kind != State::Kind::cancelled) return;
        if (auto handler = self->stateHandler_) handler(state);
    });
}

void AsioBrowser::start() {
    if (started_ || cancelled_) return;
    started_ = true;
    mdns_->addObserver(weak_from_this());
    std::error_code error;
    AvahiClient* client = mdns_->acquire(error);
    if (!client) {
        fail(error);
        return;
    }
    if (MdnsClient::isConnected(mdns_->state()))
        browse(client);
    else
        setState({State::Kind::waiting, avahiError(AVAHI_ERR_NO_DAEMON)});
}

void AsioBrowser::browse(AvahiClient* client) {
    if (browser_) return;
    browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType_.c_str(), nullptr,
                                         AvahiLookupFlags(0), &AsioBrowser::browserCallback, this);
    if (!browser_) {
        fail(avahiError(avahi_client_errno(client)));
        return;
    }
    setState({State::Kind::ready, {}});
}

void AsioBrowser::browserCallback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                                  AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                  AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AsioBrowser*>(userdata);
    if (self->cancelled_ || self->failed_ || (self->browser_ && b != self->browser_)) return;
    switch (event) {
        case AVAHI_BROWSER_NEW:
            self->added(interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_REMOVE:
            self->removed(interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_FAILURE: {
            const auto error = avahiError(avahi_client_errno(avahi_service_browser_get_client(b)));
            // Not freed inside its own callback: a later job does that.
            self->browser_ = nullptr;
            asio::post(self->io_, [b, keep = self->mdns_] { avahi_service_browser_free(b); });
            self->fail(error);
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
    }
}

// Avahi reports one NEW per (interface, protocol); the result keeps each interface
// once, in the order first seen, with the protocols it was seen over.
void AsioBrowser::added(AvahiIfIndex index, AvahiProtocol protocol, const char* name, const char* type,
                        const char* domain) {
    if (!name || !type || !domain || index < 0) return;
    auto entry = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.name == name && e.type == type && e.domain == domain; });
    if (entry == entries_.end()) {
        entries_.push_back(Entry{name, type, domain, {}});
        entry = std::prev(entries_.end());
    }
    const auto ifindex = static_cast<std::uint32_t>(index);
    auto seen = std::find_if(entry->interfaces.begin(), entry->interfaces.end(),
                             [ifindex](const SeenOn& s) { return s.itf.index == ifindex; });
    if (seen == entry->interfaces.end()) {
        // The name is the kernel's now, classified now; the index is what stays.
        auto itf = interfaceWithIndex(ifindex, classify_)
                       .value_or(Interface{ifindex, "if" + std::to_string(ifindex), InterfaceType::other});
        entry->interfaces.push_back(SeenOn{std::move(itf), {}});
        seen = std::prev(entry->interfaces.end());
    }
    seen->protocols.insert(protocol);
    resultsChanged();
}

void AsioBrowser::removed(AvahiIfIndex index, AvahiProtocol protocol, const char* name, const char* type,
                          const char* domain) {
    if (!name || !type || !domain || index < 0) return;
    auto entry = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.name == name && e.type == type && e.domain == domain; });
    if (entry == entries_.end()) return;
    const auto ifindex = static_cast<std::uint32_t>(index);
    auto seen = std::find_if(entry->interfaces.begin(), entry->interfaces.end(),
                             [ifindex](const SeenOn& s) { return s.itf.index == ifindex; });
    if (seen == entry->interfaces.end()) return;
    seen->protocols.erase(protocol);
    if (seen->protocols.empty()) entry->interfaces.erase(seen);
    if (entry->interfaces.empty()) entries_.erase(entry);
    resultsChanged();
}

std::vector<BrowseResult> AsioBrowser::results() const {
    std::vector<BrowseResult> out;
    for (const auto& e : entries_) {
        BrowseResult r{ServiceEndpoint{e.name, e.type, e.domain, std::nullopt}, {}};
        for (const auto& s : e.interfaces) {
            if (parameters_.requiredInterfaceType && s.itf.type != *parameters_.requiredInterfaceType) continue;
            r.interfaces.push_back(s.itf);
        }
        if (!r.interfaces.empty()) out.push_back(std::move(r));
    }
    return out;
}

// Changes that arrive together become one delivery of the whole set, built when it
// is delivered; a set equal to the last one delivered is not delivered again.
void AsioBrowser::resultsChanged() {
    if (deliveryPending_) return;
    deliveryPending_ = true;
    asio::post(io_, [self = shared_from_this()] {
        self->deliveryPending_ = false;
        if (self->cancelled_) return;
        auto set = self->results();
        if (set == self->delivered_) return;
        self->delivered_ = set;
        if (auto handler = self->resultsHandler_) handler(std::move(set));
    });
}

void AsioBrowser::mdnsClientChanged(AvahiClient* client, AvahiClientState state, std::error_code error) {
    if (cancelled_ || failed_) return;
    if (state == AVAHI_CLIENT_FAILURE) {
        freeBrowser();
        fail(error);
    } else if (MdnsClient::isConnected(state)) {
        browse(client);
    } else {
        setState({State::Kind::waiting, avahiError(AVAHI_ERR_NO_DAEMON)});
    }
}

void AsioBrowser::fail(std::error_code error) {
    if (cancelled_ || failed_) return;
    failed_ = true;
    freeBrowser();
    mdns_->removeObserver(this);
    setState({State::Kind::failed, error});
}

void AsioBrowser::freeBrowser() {
    if (browser_) {
        avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }
}

void AsioBrowser::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    freeBrowser();
    mdns_->removeObserver(this);
    setState({State::Kind::cancelled, {}});
}

}  // namespace orvane::platform::net

#include "platform/net/asio_objects.hpp"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

namespace orvane::platform::net {

namespace {
// Opens [::]:0 accepting IPv4 too, or 0.0.0.0:0 on a host without IPv6.
asio::ip::tcp::acceptor openAcceptor(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind({asio::ip::tcp::v6(), 0}, ec);
    if (ec) {
        acceptor.close();
        acceptor.open(asio::ip::tcp::v4());  // throws
        acceptor.bind({asio::ip::tcp::v4(), 0});
    }
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor;
}

constexpr int maxRenames = 100;
}  // namespace

AsioListener::AsioListener(std::shared_ptr<MdnsClient> mdns, InterfaceClassifier classify, Parameters parameters)
    : io_(mdns->io()),
      mdns_(std::move(mdns)),
      classify_(std::move(classify)),
      parameters_(parameters),
      acceptor_(openAcceptor(io_)) {}

AsioListener::~AsioListener() {
    freeGroup();
    mdns_->removeObserver(this);
}

void AsioListener::setService(std::string name, std::string type) {
    name_ = std::move(name);
    type_ = std::move(type);
}

std::optional<std::uint16_t> AsioListener::port() const {
    std::error_code ec;
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.port();
}

void AsioListener::setState(State state) {
    if (state == state_) return;
    state_ = state;
    asio::post(io_, [self = shared_from_this(), state] {
        if (self->cancelled_ && state.kind != State::Kind::cancelled) return;
        if (auto handler = self->stateHandler_) handler(state);  // a copy: the handler may replace itself
    });
}

void AsioListener::start() {
    if (started_ || cancelled_) return;
    started_ = true;
    acceptNext();
    if (!name_) {
        maybeReady();
        return;
    }
    mdns_->addObserver(weak_from_this());
    std::error_code error;
    AvahiClient* client = mdns_->acquire(error);
    if (!client) {
        fail(error);
        return;
    }
    if (mdns_->state() == AVAHI_CLIENT_S_RUNNING)
        advertise(client);
    else if (mdns_->state() == AVAHI_CLIENT_CONNECTING)
        setState({State::Kind::waiting, avahiError(AVAHI_ERR_NO_DAEMON)});
    // Registering or resolving a host-name collision: the group follows on RUNNING.
}

void AsioListener::acceptNext() {
    acceptor_.async_accept([self = shared_from_this()](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (self->cancelled_ || self->failed_) return;
        if (ec) {
            self->fail(ec);
            return;
        }
        std::error_code remoteError;
        const auto remote = socket.remote_endpoint(remoteError);
        // A peer that reset before we looked, or options that do not apply: drop it, keep listening.
        if (!remoteError && !applyTcpOptions(socket, self->parameters_)) {
            auto connection =
                std::make_shared<AsioConnection>(self->mdns_, self->classify_, std::move(socket), hostPort(remote));
            asio::post(self->io_, [self, connection] {
                if (self->cancelled_) return;
                if (auto handler = self->newConnectionHandler_) handler(connection);
            });
        }
        self->acceptNext();
    });
}

void AsioListener::advertise(AvahiClient* client) {
    if (!group_) {
        group_ = avahi_entry_group_new(client, &AsioListener::groupCallback, this);
        if (!group_) {
            fail(avahiError(avahi_client_errno(client)));
            return;
        }
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    established_ = false;
    if (!addService(group_)) return;
    if (int err = avahi_entry_group_commit(group_); err < 0) fail(avahiError(err));
}

// Adds the service, taking Avahi's alternative name while the name is taken locally.
bool AsioListener::addService(AvahiEntryGroup* group) {
    const auto port = this->port();
    if (!port) {
        fail({EBADF, std::system_category()});
        return false;
    }
    for (int i = 0; i < maxRenames; ++i) {
        const int err = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      name_->c_str(), type_.c_str(), nullptr, nullptr, *port, nullptr);
        if (err == AVAHI_OK) return true;
        if (err != AVAHI_ERR_COLLISION) {
            fail(avahiError(err));
            return false;
        }
        renameAfterCollision();
    }
    fail(avahiError(AVAHI_ERR_COLLISION));
    return false;
}

void AsioListener::renameAfterCollision() {
    char* alternative = avahi_alternative_service_name(name_->c_str());
    if (alternative) {
        name_ = alternative;
        avahi_free(alternative);
    }
}

void AsioListener::groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    static_cast<AsioListener*>(userdata)->groupChanged(group, state);
}

void AsioListener::groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    // Called inside avahi_entry_group_new() too, before group_ is set.
    if (cancelled_ || failed_ || (group_ && group != group_)) return;
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            established_ = true;
            maybeReady();
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Someone else on the network has the name: take the alternative, as the
            // platform renames by itself, and stay ready.
            renameAfterCollision();
            avahi_entry_group_reset(group);
            if (addService(group))
                if (int err = avahi_entry_group_commit(group); err < 0) fail(avahiError(err));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: {
            const auto error = avahiError(avahi_client_errno(avahi_entry_group_get_client(group)));
            // Not freed inside its own callback: a later job does that.
            group_ = nullptr;
            asio::post(io_, [group, keep = mdns_] { avahi_entry_group_free(group); });
            fail(error);
            break;
        }
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}

void AsioListener::mdnsClientChanged(AvahiClient* client, AvahiClientState state, std::error_code error) {
    if (cancelled_ || failed_) return;
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            advertise(client);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The host name is being (re)registered: services follow once it runs.
            if (group_) avahi_entry_group_reset(group_);
            break;
        case AVAHI_CLIENT_CONNECTING:
            setState({State::Kind::waiting, avahiError(AVAHI_ERR_NO_DAEMON)});
            break;
        case AVAHI_CLIENT_FAILURE:
            freeGroup();
            fail(error);
            break;
    }
}

void AsioListener::maybeReady() {
    if (!started_ || cancelled_ || failed_) return;
    if (name_ && !established_) return;
    if (state_.kind == State::Kind::ready) return;
    setState({State::Kind::ready, {}});
}

void AsioListener::fail(std::error_code error) {
    if (cancelled_ || failed_) return;
    error = normalized(error);
    failed_ = true;
    freeGroup();
    std::error_code ignored;
    acceptor_.close(ignored);
    mdns_->removeObserver(this);
    setState({State::Kind::failed, error});
}

void AsioListener::freeGroup() {
    if (group_) {
        avahi_entry_group_free(group_);
        group_ = nullptr;
    }
    established_ = false;
}

void AsioListener::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    freeGroup();
    std::error_code ignored;
    acceptor_.close(ignored);
    mdns_->removeObserver(this);
    setState({State::Kind::cancelled, {}});
}

}  // namespace orvane::platform::net

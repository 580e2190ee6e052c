#include "platform/net/asio_objects.hpp"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <avahi-common/error.h>

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvane::platform::net {

namespace {
constexpr auto retryDelay = std::chrono::seconds(1);

std::error_code bindToDevice(asio::ip::tcp::socket& socket, const std::string& device) {
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                     static_cast<socklen_t>(device.size())) != 0)
        return {errno, std::system_category()};
    return {};
}

std::error_code netUnreachable() { return {ENETUNREACH, std::system_category()}; }
}  // namespace

AsioConnection::AsioConnection(std::shared_ptr<MdnsClient> mdns, InterfaceClassifier classify, Endpoint to,
                               Parameters parameters)
    : io_(mdns->io()),
      mdns_(std::move(mdns)),
      classify_(std::move(classify)),
      endpoint_(std::move(to)),
      parameters_(parameters),
      inbound_(false),
      socket_(io_),
      retryTimer_(io_) {}

AsioConnection::AsioConnection(std::shared_ptr<MdnsClient> mdns, InterfaceClassifier classify,
                               asio::ip::tcp::socket socket, Endpoint remote)
    : io_(mdns->io()),
      mdns_(std::move(mdns)),
      classify_(std::move(classify)),
      endpoint_(std::move(remote)),
      inbound_(true),
      socket_(std::move(socket)),
      retryTimer_(io_) {}

AsioConnection::~AsioConnection() {
    freeResolvers();
    mdns_->removeObserver(this);
}

void AsioConnection::post(std::function<void()> job) {
    asio::post(io_, [self = shared_from_this(), job = std::move(job)] {
        if (!self->cancelled_) job();
    });
}

void AsioConnection::setState(State state) {
    if (state == state_) return;
    state_ = state;
    asio::post(io_, [self = shared_from_this(), state] {
        if (self->cancelled_ && state.kind != State::Kind::cancelled) return;
        if (auto handler = self->stateHandler_) handler(state);  // a copy: the handler may replace itself
    });
}

void AsioConnection::start() {
    if (phase_ != Phase::idle || cancelled_) return;
    if (inbound_) {
        becomeReady();
        return;
    }
    attempt();
}

// One try: resolve when needed, then connect. Every failure before ready ends in
// retryLater(), which waits 1 s and comes back here.
void AsioConnection::attempt() {
    ++attempt_;
    setState({State::Kind::preparing, {}});
    if (const auto* service = std::get_if<ServiceEndpoint>(&endpoint_)) {
        resolve(*service);
        return;
    }
    const auto& target = std::get<HostPortEndpoint>(endpoint_);
    std::error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    if (ec) {
        retryLater(ec);
        return;
    }
    std::optional<Interface> device;
    if (parameters_.requiredInterfaceType) {
        for (auto& itf : upInterfaces(classify_)) {
            if (itf.type == *parameters_.requiredInterfaceType) {
                device = itf;
                break;
            }
        }
        if (!device) {
            retryLater(netUnreachable());
            return;
        }
    }
    connectTo({address, target.port}, device);
}

void AsioConnection::resolve(const ServiceEndpoint& service) {
    phase_ = Phase::resolving;
    std::error_code error;
    AvahiClient* client = mdns_->acquire(error);
    if (!client) {
        retryLater(error);
        return;
    }
    if (!MdnsClient::isConnected(mdns_->state())) {
        retryLater(avahiError(AVAHI_ERR_NO_DAEMON));
        return;
    }
    mdns_->removeObserver(this);
    mdns_->addObserver(weak_from_this());

    std::vector<AvahiIfIndex> where;
    if (service.interface) {
        where.push_back(static_cast<AvahiIfIndex>(service.interface->index));
    } else if (parameters_.requiredInterfaceType) {
        for (auto& itf : upInterfaces(classify_))
            if (itf.type == *parameters_.requiredInterfaceType) where.push_back(static_cast<AvahiIfIndex>(itf.index));
        if (where.empty()) {
            retryLater(netUnreachable());
            return;
        }
    } else {
        where.push_back(AVAHI_IF_UNSPEC);
    }
    lastResolveError_ = avahiError(AVAHI_ERR_NOT_FOUND);
    for (auto index : where) {
        // The address is asked for as IPv4.
        auto* r =
            avahi_service_resolver_new(client, index, AVAHI_PROTO_UNSPEC, service.name.c_str(), service.type.c_str(),
                                       service.domain.empty() ? nullptr : service.domain.c_str(), AVAHI_PROTO_INET,
                                       AvahiLookupFlags(0), &AsioConnection::resolverCallback, this);
        if (r)
            resolvers_.push_back(r);
        else
            lastResolveError_ = avahiError(avahi_client_errno(client));
    }
    if (resolvers_.empty()) retryLater(lastResolveError_);
}

void AsioConnection::resolverCallback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol,
                                      AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                                      const AvahiAddress* address, uint16_t port, AvahiStringList*,
                                      AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AsioConnection*>(userdata);
    auto it = std::find(self->resolvers_.begin(), self->resolvers_.end(), r);
    if (it == self->resolvers_.end() || self->phase_ != Phase::resolving) return;
    if (event == AVAHI_RESOLVER_FOUND && address && interface >= 0) {
        // The first answer wins; the others are dropped.
        self->freeResolvers();
        self->resolvedAt(static_cast<std::uint32_t>(interface), *address, port);
        return;
    }
    self->lastResolveError_ = avahiError(avahi_client_errno(avahi_service_resolver_get_client(r)));
    avahi_service_resolver_free(r);  // freeing a resolver in its own callback is allowed
    self->resolvers_.erase(it);
    if (self->resolvers_.empty()) self->retryLater(self->lastResolveError_);
}

void AsioConnection::resolvedAt(std::uint32_t ifindex, const AvahiAddress& address, std::uint16_t port) {
    asio::ip::address ip;
    if (address.proto == AVAHI_PROTO_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &address.data.ipv4.address, 4);
        ip = asio::ip::address_v4(b);
    } else if (address.proto == AVAHI_PROTO_INET6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), address.data.ipv6.address, 16);
        asio::ip::address_v6 v6(b);
        if (v6.is_link_local()) v6.scope_id(ifindex);  // fe80:: needs the interface it was seen on
        ip = v6;
    } else {
        retryLater(avahiError(AVAHI_ERR_INVALID_ADDRESS));
        return;
    }
    // Bound to the interface the address was resolved on: a bound socket leaves
    // through that device whatever the routes say, so the address must be that link's.
    auto device = interfaceWithIndex(ifindex, classify_);
    if (!device) {
        retryLater(netUnreachable());
        return;
    }
    connectTo({ip, port}, device);
}

void AsioConnection::connectTo(const asio::ip::tcp::endpoint& to, std::optional<Interface> device) {
    phase_ = Phase::connecting;
    std::error_code ec;
    socket_.close(ec);
    socket_.open(to.protocol(), ec);
    if (!ec) ec = applyTcpOptions(socket_, parameters_);
    if (!ec && device) ec = bindToDevice(socket_, device->name);
    if (ec) {
        retryLater(ec);
        return;
    }
    boundDevice_ = device;
    socket_.async_connect(to, [self = shared_from_this(), attempt = attempt_](const std::error_code& ec) {
        if (self->cancelled_ || attempt != self->attempt_ || self->phase_ != Phase::connecting) return;
        if (ec)
            self->retryLater(ec);
        else
            self->becomeReady();
    });
}

void AsioConnection::retryLater(std::error_code error) {
    if (cancelled_) return;
    error = normalized(error);
    freeResolvers();
    mdns_->removeObserver(this);
    std::error_code ignored;
    socket_.close(ignored);
    phase_ = Phase::retrying;
    setState({State::Kind::waiting, error});
    retryTimer_.expires_after(retryDelay);
    retryTimer_.async_wait([self = shared_from_this(), attempt = attempt_](const std::error_code& ec) {
        if (ec || self->cancelled_ || attempt != self->attempt_ || self->phase_ != Phase::retrying) return;
        self->attempt();
    });
}

void AsioConnection::mdnsClientChanged(AvahiClient*, AvahiClientState state, std::error_code error) {
    if (phase_ != Phase::resolving || state != AVAHI_CLIENT_FAILURE) return;
    freeResolvers();  // before the client goes
    retryLater(error);
}

void AsioConnection::becomeReady() {
    phase_ = Phase::ready;
    mdns_->removeObserver(this);
    // The path's interface: the bound device, else the one holding our local address.
    if (boundDevice_) {
        available_ = {interfaceWithIndex(boundDevice_->index, classify_).value_or(*boundDevice_)};
    } else {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(socket_.native_handle(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
            if (auto itf = interfaceWithAddress(reinterpret_cast<sockaddr*>(&local), classify_)) available_ = {*itf};
    }
    // Posted before any receive can complete: ready always arrives first.
    setState({State::Kind::ready, {}});
    pumpSends();
    pumpReceives();
}

void AsioConnection::fail(std::error_code error) {
    if (phase_ != Phase::ready) return;
    error = normalized(error);
    phase_ = Phase::failed;
    failure_ = error;
    std::error_code ignored;
    socket_.close(ignored);
    // The state first, so the pending receive's error meets a connection already failed.
    setState({State::Kind::failed, error});
    auto sends = std::move(sends_);
    auto receives = std::move(receives_);
    sends_.clear();
    receives_.clear();
    for (auto& s : sends)
        if (s.done) post([done = std::move(s.done), error] { done(error); });
    for (auto& r : receives)
        if (r.done) post([done = std::move(r.done), error] { done(std::nullopt, false, error); });
}

void AsioConnection::freeResolvers() {
    for (auto* r : resolvers_) avahi_service_resolver_free(r);
    resolvers_.clear();
}

void AsioConnection::send(Bytes content, SendCompletion completion) {
    std::vector<Bytes> pieces;
    pieces.push_back(std::move(content));
    sendPieces(std::move(pieces), std::move(completion));
}

void AsioConnection::sendPieces(std::vector<Bytes> pieces, SendCompletion completion) {
    if (cancelled_ || phase_ == Phase::failed) {
        const auto error = cancelled_ ? std::error_code(ECANCELED, std::system_category()) : failure_;
        // An answer to a call made after the end: not subject to the after-cancel silence.
        asio::post(io_, [done = std::move(completion), error] {
            if (done) done(error);
        });
        return;
    }
    sends_.push_back(PendingSend{std::move(pieces), std::move(completion)});
    pumpSends();
}

void AsioConnection::pumpSends() {
    if (phase_ != Phase::ready || writing_ || sends_.empty()) return;
    writing_ = true;
    writeBuffers_.clear();
    for (const auto& piece : sends_.front().pieces) writeBuffers_.push_back(asio::buffer(piece));
    asio::async_write(socket_, writeBuffers_,
                      [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                          self->writing_ = false;
                          if (self->cancelled_ || self->phase_ != Phase::ready) return;
                          if (ec) {
                              self->fail(ec);  // completes this send and the queued ones with the error
                              return;
                          }
                          auto done = std::move(self->sends_.front().done);
                          self->sends_.pop_front();
                          if (done) self->post([done = std::move(done)] { done({}); });
                          self->pumpSends();
                      });
}

void AsioConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                             ReceiveCompletion completion) {
    if (cancelled_ || phase_ == Phase::failed) {
        const auto error = cancelled_ ? std::error_code(ECANCELED, std::system_category()) : failure_;
        asio::post(io_, [done = std::move(completion), error] {
            if (done) done(std::nullopt, false, error);
        });
        return;
    }
    const std::size_t maximum = std::max<std::size_t>(maximumLength, 1);
    const std::size_t minimum = std::clamp<std::size_t>(minimumIncompleteLength, 1, maximum);
    receives_.push_back(PendingReceive{minimum, maximum, std::move(completion)});
    pumpReceives();
}

// One read in flight, for the oldest receive; its bytes are delivered once at least
// its minimum arrived. After the end of the stream every receive completes at once.
void AsioConnection::pumpReceives() {
    while (phase_ == Phase::ready && !reading_ && !receives_.empty() && endOfStream_) {
        auto request = std::move(receives_.front());
        receives_.pop_front();
        std::optional<Bytes> rest;
        if (!partial_.empty()) rest = std::exchange(partial_, {});
        if (request.done)
            post([done = std::move(request.done), rest = std::move(rest)]() mutable {
                done(std::move(rest), true, {});
            });
    }
    if (phase_ != Phase::ready || reading_ || receives_.empty()) return;
    if (!readBuffer_) readBuffer_ = std::make_unique<std::array<std::uint8_t, 65536>>();
    const auto& request = receives_.front();
    const std::size_t room = std::min(request.maximum - partial_.size(), readBuffer_->size());
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(readBuffer_->data(), room), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
            self->reading_ = false;
            if (self->cancelled_ || self->phase_ != Phase::ready) return;
            if (ec == asio::error::eof) {
                self->endOfStream_ = true;
                self->pumpReceives();
                return;
            }
            if (ec) {
                self->fail(ec);
                return;
            }
            auto& partial = self->partial_;
            // Room for what the receive waits for, so that gathering it never moves
            // what came before; a length not yet sent earns at most 1 MiB up front.
            if (partial.empty() && self->receives_.front().minimum > n)
                partial.reserve(std::min<std::size_t>(self->receives_.front().minimum, std::max<std::size_t>(n, 1 << 20)));
            partial.insert(partial.end(), self->readBuffer_->data(), self->readBuffer_->data() + n);
            auto& front = self->receives_.front();
            if (self->partial_.size() >= front.minimum) {
                auto done = std::move(front.done);
                self->receives_.pop_front();
                auto bytes = std::exchange(self->partial_, {});
                if (done)
                    self->post([done = std::move(done), bytes = std::move(bytes)]() mutable {
                        done(std::move(bytes), false, {});
                    });
            }
            self->pumpReceives();
        });
}

void AsioConnection::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    phase_ = Phase::cancelled;
    freeResolvers();
    mdns_->removeObserver(this);
    std::error_code ignored;
    retryTimer_.cancel();
    socket_.close(ignored);
    sends_.clear();
    receives_.clear();
    setState({State::Kind::cancelled, {}});
}

}  // namespace orvane::platform::net

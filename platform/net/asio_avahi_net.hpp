#pragma once
// The production network layer: TCP over standalone Asio, DNS-SD over avahi-client.
//
// All objects live on one asio::io_context, and every call into them, and every
// delivery out of them, happens on the thread that runs it (the service's serial
// queue). Deliveries are jobs posted to that io_context; see net.hpp for what the
// service may rely on. One avahi-client connection serves every object of a
// factory (MdnsClient); a listener or browser made after the daemon went away gets
// a fresh client, which reports `waiting` until the daemon is back.
//
// - Listener: an acceptor on [::]:0 (dual stack; 0.0.0.0:0 when IPv6 is missing),
//   advertised through an entry group. `ready` once the acceptor listens and the
//   group is established; a name collision re-registers under Avahi's alternative
//   name and stays ready. `waiting` while the daemon is not reachable, `failed` on
//   group or client failure or an accept error.
// - Browser: one service browser; after any change one coalesced delivery of the
//   whole result set, results in first-seen order, each with the interfaces it was
//   seen on (an interface goes when all its protocols are removed). With a required
//   interface type only interfaces of that type are kept, and results left without
//   any are dropped.
// - Connection: to a service endpoint, resolve (on its interface; without one, on
//   every interface of the required type, first answer wins; else on any) and
//   connect bound to the interface the address was resolved on (SO_BINDTODEVICE).
//   Resolve or connect failures report `waiting(error)` and retry after 1 s until
//   cancelled. TCP options of the parameters go on every dialed and accepted socket.
//   Sends form a FIFO with one write in flight, completing when all bytes reached
//   the kernel; receives read up to the asked maximum; end of stream is
//   `isComplete`, not a state. A socket error while ready gives `failed(error)`
//   first, then the pending receive and the queued sends complete with the error.
//   Operations called after cancel() complete at once with ECANCELED.
//   Socket errors are std::system_category errno values (compare with std::errc);
//   Avahi errors are in avahiCategory() (mdns_client.hpp).

#include "platform/net/interface_classifier.hpp"
#include "platform/net/net.hpp"

#include <memory>

namespace asio {
class io_context;
}

namespace orvane::platform::net {

class MdnsClient;

class AsioAvahiNet final : public Factory {
public:
    // Make, use and destroy it, and everything it makes, on the io_context's thread.
    explicit AsioAvahiNet(asio::io_context& io, InterfaceClassifier classifier = SysfsClassifier{});
    ~AsioAvahiNet() override;

    std::shared_ptr<Listener> makeListener(const Parameters& parameters) override;
    std::shared_ptr<Browser> makeBrowser(std::string serviceType, const Parameters& parameters) override;
    std::shared_ptr<Connection> makeConnection(Endpoint to, const Parameters& parameters) override;

    const InterfaceClassifier& classifier() const { return classifier_; }

private:
    asio::io_context& io_;
    InterfaceClassifier classifier_;
    std::shared_ptr<MdnsClient> mdns_;
};

}  // namespace orvane::platform::net

#pragma once
// The network layer the link service talks to: a listener that advertises a
// DNS-SD service and accepts connections, a browser that reports the whole
// result set on every change, and TCP connections bound to an interface type.
// AsioAvahiNet implements it over Asio and avahi-client; tests use FakeNet.
//
// Guarantees every implementation keeps (the service relies on them):
// - every handler call is its own job on the owner's executor, and the handler is
//   read at delivery time: a handler set to nullptr is never called again, even by
//   deliveries already queued;
// - after cancel() nothing more is delivered, apart from the `cancelled` state if a
//   state handler is still set;
// - for one connection, `ready` comes before its first receive completion, and
//   `failed(error)` before the pending receive completes with that error;
// - end of stream is a receive with isComplete, not a state;
// - send() and receive() called after cancel() complete (posted) with ECANCELED,
//   after a failure with the failure's error.
// Errors are std::error_code; their message() is the text status lines show.

#include "platform/bytes.hpp"
#include "platform/net/endpoint.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvane::platform::net {

struct Parameters {
    std::optional<InterfaceType> requiredInterfaceType;
    bool includePeerToPeer = false;  // kept for the record; Linux has no peer-to-peer Wi-Fi
    bool noDelay = false;
    bool enableKeepalive = false;
    int keepaliveIdle = 0;      // seconds
    int keepaliveInterval = 0;  // seconds
    int keepaliveCount = 0;
    bool operator==(const Parameters&) const = default;
};

// The states of listeners, browsers and connections. Listeners and browsers use
// setup, waiting, ready, failed, cancelled; connections also preparing.
struct State {
    enum class Kind { setup, waiting, preparing, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::error_code error;  // for waiting and failed
    bool operator==(const State&) const = default;
};
// The case name: "setup", "waiting", "preparing", "ready", "failed", "cancelled".
std::string_view kindName(State::Kind kind);
// The text status lines show: the case name, and for waiting and failed with an
// error its message in parentheses, e.g. "failed(Connection timed out)".
std::string describe(const State& state);

struct BrowseResult {
    Endpoint endpoint;
    std::vector<Interface> interfaces;
    bool operator==(const BrowseResult&) const = default;
};

class Connection {
public:
    using StateHandler = std::function<void(State)>;
    using SendCompletion = std::function<void(std::error_code)>;
    // (bytes, isComplete, error): bytes for data, isComplete for end of stream.
    using ReceiveCompletion = std::function<void(std::optional<Bytes>, bool, std::error_code)>;

    virtual ~Connection() = default;
    virtual Endpoint endpoint() const = 0;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual State state() const = 0;
    virtual void start() = 0;
    virtual void cancel() = 0;
    // The interfaces of the current path; empty before ready.
    virtual std::vector<Interface> availableInterfaces() const = 0;
    // Sends are queued in order; completion runs once per send.
    virtual void send(Bytes content, SendCompletion completion) = 0;
    // One send of the pieces back to back, as if joined; a gathering write where
    // the implementation has one, so large pieces are never copied to join them.
    // The default joins them and calls send().
    virtual void sendPieces(std::vector<Bytes> pieces, SendCompletion completion);
    virtual void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                         ReceiveCompletion completion) = 0;
};

class Listener {
public:
    using StateHandler = std::function<void(State)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    virtual ~Listener() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    // Advertise under this name and type (no domain, no TXT record).
    virtual void setService(std::string name, std::string type) = 0;
    virtual std::optional<std::uint16_t> port() const = 0;
    virtual State state() const = 0;
    virtual void start() = 0;
    virtual void cancel() = 0;
};

class Browser {
public:
    using StateHandler = std::function<void(State)>;
    using ResultsHandler = std::function<void(std::vector<BrowseResult>)>;

    virtual ~Browser() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setResultsHandler(ResultsHandler handler) = 0;
    virtual State state() const = 0;
    virtual void start() = 0;
    virtual void cancel() = 0;
};

// Makes the objects; all of them deliver on the executor the factory was made with.
class Factory {
public:
    virtual ~Factory() = default;
    // Throws std::system_error when no listening socket can be made.
    virtual std::shared_ptr<Listener> makeListener(const Parameters& parameters) = 0;
    virtual std::shared_ptr<Browser> makeBrowser(std::string serviceType, const Parameters& parameters) = 0;
    virtual std::shared_ptr<Connection> makeConnection(Endpoint to, const Parameters& parameters) = 0;
};

}  // namespace orvane::platform::net

#pragma once
// A scripted network layer for the service's unit tests, on a dispatch::Executor
// (a ManualExecutor with virtual time). Nothing happens by itself: the test plays
// the platform (states, browse result sets, inbound connections, received bytes,
// end of stream, failures, send completions) and reads back what the service did
// (parameters, services set, start and cancel, handlers present, sends with their
// bytes, receives asked).
//
// The fake keeps the guarantees of net.hpp that the service relies on:
// - every delivery is its own job posted to the executor, and reads the handler
//   when it runs: a handler removed before that is never called;
// - after cancel() nothing more is delivered but the `cancelled` state (if a state
//   handler is still set then); what the test scripts afterwards is dropped;
// - received bytes and end of stream reach a receive only while the connection is
//   ready, so `ready` always comes first; `failed(error)` is delivered before the
//   pending receive and the unfinished sends complete with that error.
// Operations called after cancel() complete with ECANCELED, after a failure
// with its error, as in the real layer. The fake never changes a state by itself
// except to `cancelled` on cancel(). A browser delivers exactly the set it is given.
//
// All calls on the executor's thread (the test's).

#include "platform/dispatch/executor.hpp"
#include "platform/net/net.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::platform::net {

class FakeNet;

// What the fakes record about start() and cancel().
struct FakeLifecycle {
    int startCount = 0;
    int cancelCount = 0;
    // Whether a state handler was set when cancel() was first called; absent before that.
    std::optional<bool> stateHandlerAtCancel;
    bool started() const { return startCount > 0; }
    bool cancelled() const { return cancelCount > 0; }
};

class FakeConnection final : public Connection, public std::enable_shared_from_this<FakeConnection> {
public:
    struct ReceiveRequest {
        std::size_t minimumIncompleteLength = 0;
        std::size_t maximumLength = 0;
        bool operator==(const ReceiveRequest&) const = default;
    };

    FakeConnection(dispatch::Executor& executor, Endpoint endpoint, Parameters parameters, bool inbound);

    // Connection
    Endpoint endpoint() const override { return endpoint_; }
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    State state() const override { return state_; }
    void start() override { ++lifecycle_.startCount; }
    void cancel() override;
    std::vector<Interface> availableInterfaces() const override { return interfaces_; }
    void send(Bytes content, SendCompletion completion) override;
    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength, ReceiveCompletion completion) override;

    // What the service did.
    const Parameters& parameters() const { return parameters_; }
    bool isInbound() const { return inbound_; }
    const FakeLifecycle& lifecycle() const { return lifecycle_; }
    bool hasStateHandler() const { return static_cast<bool>(stateHandler_); }
    // The bytes of every send() in call order, including any made after cancel().
    const std::vector<Bytes>& sent() const { return sent_; }
    // Sends handed over and not yet completed by the test.
    std::size_t pendingSendCount() const { return pendingSends_.size(); }
    std::size_t sendsAfterCancel() const { return sendsAfterCancel_; }
    // Every receive() in call order, and how many wait for bytes now.
    const std::vector<ReceiveRequest>& receivesAsked() const { return receivesAsked_; }
    std::size_t pendingReceiveCount() const { return pendingReceives_.size(); }

    // What the platform does.
    // Sets state() now and delivers it. `ready` lets queued bytes reach waiting
    // receives; `failed` then completes the pending receives and sends with its error.
    void deliverState(State state);
    // Available interfaces (empty: the path shows "unknown"), then `ready`.
    void becomeReady(std::vector<Interface> interfaces = {});
    void fail(std::error_code error) { deliverState({State::Kind::failed, error}); }
    // Bytes from the peer: they complete the oldest waiting receive once ready; a
    // chunk longer than that receive's maximum is split.
    void deliverBytes(Bytes chunk);
    // The peer's end of stream: once ready, every receive completes with isComplete.
    void deliverEndOfStream();
    // Completes the oldest pending send with this error (or success); false when
    // no send is pending.
    bool completeSend(std::error_code error = {});
    void completeAllSends(std::error_code error = {});
    void setAvailableInterfaces(std::vector<Interface> interfaces) { interfaces_ = std::move(interfaces); }

private:
    struct PendingReceive {
        ReceiveRequest limits;
        ReceiveCompletion done;
    };
    void post(std::function<void()> job);  // dropped when it runs after cancel()
    void pump();

    dispatch::Executor& executor_;
    Endpoint endpoint_;
    Parameters parameters_;
    bool inbound_;
    State state_;
    StateHandler stateHandler_;
    FakeLifecycle lifecycle_;
    std::vector<Interface> interfaces_;

    std::vector<Bytes> sent_;
    std::deque<SendCompletion> pendingSends_;
    std::size_t sendsAfterCancel_ = 0;
    std::vector<ReceiveRequest> receivesAsked_;
    std::deque<PendingReceive> pendingReceives_;
    std::deque<Bytes> incoming_;
    bool endOfStream_ = false;
    std::error_code failure_;
};

class FakeListener final : public Listener, public std::enable_shared_from_this<FakeListener> {
public:
    FakeListener(FakeNet& net, dispatch::Executor& executor, Parameters parameters);

    // Listener
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setNewConnectionHandler(NewConnectionHandler handler) override { newConnectionHandler_ = std::move(handler); }
    void setService(std::string name, std::string type) override;
    std::optional<std::uint16_t> port() const override { return port_; }
    State state() const override { return state_; }
    void start() override { ++lifecycle_.startCount; }
    void cancel() override;

    // What the service did.
    const Parameters& parameters() const { return parameters_; }
    const std::optional<std::string>& serviceName() const { return serviceName_; }
    const std::optional<std::string>& serviceType() const { return serviceType_; }
    const FakeLifecycle& lifecycle() const { return lifecycle_; }
    bool hasStateHandler() const { return static_cast<bool>(stateHandler_); }
    bool hasNewConnectionHandler() const { return static_cast<bool>(newConnectionHandler_); }

    // What the platform does.
    void setPort(std::optional<std::uint16_t> port) { port_ = port; }
    void deliverState(State state);
    // A dialer connected: a new inbound FakeConnection (state setup, not started),
    // also listed by the FakeNet, handed to the new-connection handler.
    std::shared_ptr<FakeConnection> deliverInbound(HostPortEndpoint remote);

private:
    FakeNet& net_;
    dispatch::Executor& executor_;
    Parameters parameters_;
    std::optional<std::string> serviceName_;
    std::optional<std::string> serviceType_;
    std::optional<std::uint16_t> port_ = 52000;
    State state_;
    StateHandler stateHandler_;
    NewConnectionHandler newConnectionHandler_;
    FakeLifecycle lifecycle_;
};

class FakeBrowser final : public Browser, public std::enable_shared_from_this<FakeBrowser> {
public:
    FakeBrowser(dispatch::Executor& executor, std::string serviceType, Parameters parameters);

    // Browser
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setResultsHandler(ResultsHandler handler) override { resultsHandler_ = std::move(handler); }
    State state() const override { return state_; }
    void start() override { ++lifecycle_.startCount; }
    void cancel() override;

    // What the service did.
    const std::string& serviceType() const { return serviceType_; }
    const Parameters& parameters() const { return parameters_; }
    const FakeLifecycle& lifecycle() const { return lifecycle_; }
    bool hasStateHandler() const { return static_cast<bool>(stateHandler_); }
    bool hasResultsHandler() const { return static_cast<bool>(resultsHandler_); }

    // What the platform does.
    void deliverState(State state);
    // The whole current result set, delivered as given.
    void deliverResults(std::vector<BrowseResult> results);

private:
    dispatch::Executor& executor_;
    std::string serviceType_;
    Parameters parameters_;
    State state_;
    StateHandler stateHandler_;
    ResultsHandler resultsHandler_;
    FakeLifecycle lifecycle_;
};

class FakeNet final : public Factory {
public:
    explicit FakeNet(dispatch::Executor& executor) : executor_(executor) {}

    // Factory
    std::shared_ptr<Listener> makeListener(const Parameters& parameters) override;
    std::shared_ptr<Browser> makeBrowser(std::string serviceType, const Parameters& parameters) override;
    std::shared_ptr<Connection> makeConnection(Endpoint to, const Parameters& parameters) override;

    // The next makeListener() throws std::system_error with this error.
    void failNextListener(std::error_code error) { listenerFailure_ = error; }

    // Everything made so far, in creation order (connections: dialed and inbound).
    // The fake holds them, so they stay inspectable after the service let go.
    const std::vector<std::shared_ptr<FakeListener>>& listeners() const { return listeners_; }
    const std::vector<std::shared_ptr<FakeBrowser>>& browsers() const { return browsers_; }
    const std::vector<std::shared_ptr<FakeConnection>>& connections() const { return connections_; }
    // The newest of each; null when none was made.
    std::shared_ptr<FakeListener> lastListener() const { return listeners_.empty() ? nullptr : listeners_.back(); }
    std::shared_ptr<FakeBrowser> lastBrowser() const { return browsers_.empty() ? nullptr : browsers_.back(); }
    std::shared_ptr<FakeConnection> lastConnection() const {
        return connections_.empty() ? nullptr : connections_.back();
    }
    // Drops the fake's own references, so objects the service let go really go
    // (and weak references to them expire).
    void forget();

private:
    friend class FakeListener;
    dispatch::Executor& executor_;
    std::optional<std::error_code> listenerFailure_;
    std::vector<std::shared_ptr<FakeListener>> listeners_;
    std::vector<std::shared_ptr<FakeBrowser>> browsers_;
    std::vector<std::shared_ptr<FakeConnection>> connections_;
};

}  // namespace orvane::platform::net

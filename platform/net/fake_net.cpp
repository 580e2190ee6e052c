#include "platform/net/fake_net.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace orvane::platform::net {

namespace {
std::error_code aborted() { return {ECANCELED, std::system_category()}; }
}  // namespace

// --- FakeConnection

FakeConnection::FakeConnection(dispatch::Executor& executor, Endpoint endpoint, Parameters parameters, bool inbound)
    : executor_(executor), endpoint_(std::move(endpoint)), parameters_(parameters), inbound_(inbound) {}

void FakeConnection::post(std::function<void()> job) {
    executor_.post([self = shared_from_this(), job = std::move(job)] {
        if (!self->lifecycle_.cancelled()) job();
    });
}

void FakeConnection::cancel() {
    ++lifecycle_.cancelCount;
    if (lifecycle_.cancelCount > 1) return;
    lifecycle_.stateHandlerAtCancel = static_cast<bool>(stateHandler_);
    state_ = {State::Kind::cancelled, {}};
    pendingSends_.clear();
    pendingReceives_.clear();
    incoming_.clear();
    executor_.post([self = shared_from_this()] {
        if (auto handler = self->stateHandler_) handler({State::Kind::cancelled, {}});
    });
}

void FakeConnection::deliverState(State state) {
    if (lifecycle_.cancelled()) return;
    state_ = state;
    post([this, state] {
        if (auto handler = stateHandler_) handler(state);  // a copy: the handler may replace itself
    });
    if (state.kind == State::Kind::ready) pump();
    if (state.kind == State::Kind::failed) {
        failure_ = state.error;
        auto sends = std::exchange(pendingSends_, {});
        auto receives = std::exchange(pendingReceives_, {});
        incoming_.clear();
        for (auto& done : sends)
            if (done) post([done = std::move(done), error = state.error] { done(error); });
        for (auto& r : receives)
            if (r.done) post([done = std::move(r.done), error = state.error] { done(std::nullopt, false, error); });
    }
}

void FakeConnection::becomeReady(std::vector<Interface> interfaces) {
    if (lifecycle_.cancelled()) return;
    interfaces_ = std::move(interfaces);
    deliverState({State::Kind::ready, {}});
}

void FakeConnection::send(Bytes content, SendCompletion completion) {
    sent_.push_back(std::move(content));
    if (lifecycle_.cancelled() || state_.kind == State::Kind::failed) {
        if (lifecycle_.cancelled()) ++sendsAfterCancel_;
        const auto error = lifecycle_.cancelled() ? aborted() : failure_;
        executor_.post([done = std::move(completion), error] {
            if (done) done(error);
        });
        return;
    }
    pendingSends_.push_back(std::move(completion));
}

void FakeConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                             ReceiveCompletion completion) {
    receivesAsked_.push_back({minimumIncompleteLength, maximumLength});
    if (lifecycle_.cancelled() || state_.kind == State::Kind::failed) {
        const auto error = lifecycle_.cancelled() ? aborted() : failure_;
        executor_.post([done = std::move(completion), error] {
            if (done) done(std::nullopt, false, error);
        });
        return;
    }
    pendingReceives_.push_back({{minimumIncompleteLength, maximumLength}, std::move(completion)});
    pump();
}

void FakeConnection::deliverBytes(Bytes chunk) {
    if (lifecycle_.cancelled() || chunk.empty()) return;
    incoming_.push_back(std::move(chunk));
    pump();
}

void FakeConnection::deliverEndOfStream() {
    if (lifecycle_.cancelled()) return;
    endOfStream_ = true;
    pump();
}

void FakeConnection::pump() {
    while (state_.kind == State::Kind::ready && !pendingReceives_.empty() && (!incoming_.empty() || endOfStream_)) {
        auto request = std::move(pendingReceives_.front());
        pendingReceives_.pop_front();
        if (incoming_.empty()) {
            if (request.done) post([done = std::move(request.done)] { done(std::nullopt, true, {}); });
            continue;
        }
        auto& front = incoming_.front();
        const std::size_t take = std::max<std::size_t>(1, std::min(front.size(), request.limits.maximumLength));
        Bytes bytes;
        if (take >= front.size()) {
            bytes = std::move(front);
            incoming_.pop_front();
        } else {
            bytes.assign(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(take));
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(take));
        }
        if (request.done)
            post([done = std::move(request.done), bytes = std::move(bytes)]() mutable {
                done(std::move(bytes), false, {});
            });
    }
}

bool FakeConnection::completeSend(std::error_code error) {
    if (pendingSends_.empty()) return false;
    auto done = std::move(pendingSends_.front());
    pendingSends_.pop_front();
    if (done) post([done = std::move(done), error] { done(error); });
    return true;
}

void FakeConnection::completeAllSends(std::error_code error) {
    while (completeSend(error)) {
    }
}

// --- FakeListener

FakeListener::FakeListener(FakeNet& net, dispatch::Executor& executor, Parameters parameters)
    : net_(net), executor_(executor), parameters_(parameters) {}

void FakeListener::setService(std::string name, std::string type) {
    serviceName_ = std::move(name);
    serviceType_ = std::move(type);
}

void FakeListener::cancel() {
    ++lifecycle_.cancelCount;
    if (lifecycle_.cancelCount > 1) return;
    lifecycle_.stateHandlerAtCancel = static_cast<bool>(stateHandler_);
    state_ = {State::Kind::cancelled, {}};
    executor_.post([self = shared_from_this()] {
        if (auto handler = self->stateHandler_) handler({State::Kind::cancelled, {}});
    });
}

void FakeListener::deliverState(State state) {
    if (lifecycle_.cancelled()) return;
    state_ = state;
    executor_.post([self = shared_from_this(), state] {
        if (self->lifecycle_.cancelled()) return;
        if (auto handler = self->stateHandler_) handler(state);
    });
}

std::shared_ptr<FakeConnection> FakeListener::deliverInbound(HostPortEndpoint remote) {
    auto connection = std::make_shared<FakeConnection>(executor_, std::move(remote), parameters_, true);
    net_.connections_.push_back(connection);
    if (lifecycle_.cancelled()) return connection;
    executor_.post([self = shared_from_this(), connection] {
        if (self->lifecycle_.cancelled()) return;
        if (auto handler = self->newConnectionHandler_) handler(connection);
    });
    return connection;
}

// --- FakeBrowser

FakeBrowser::FakeBrowser(dispatch::Executor& executor, std::string serviceType, Parameters parameters)
    : executor_(executor), serviceType_(std::move(serviceType)), parameters_(parameters) {}

void FakeBrowser::cancel() {
    ++lifecycle_.cancelCount;
    if (lifecycle_.cancelCount > 1) return;
    lifecycle_.stateHandlerAtCancel = static_cast<bool>(stateHandler_);
    state_ = {State::Kind::cancelled, {}};
    executor_.post([self = shared_from_this()] {
        if (auto handler = self->stateHandler_) handler({State::Kind::cancelled, {}});
    });
}

void FakeBrowser::deliverState(State state) {
    if (lifecycle_.cancelled()) return;
    state_ = state;
    executor_.post([self = shared_from_this(), state] {
        if (self->lifecycle_.cancelled()) return;
        if (auto handler = self->stateHandler_) handler(state);
    });
}

void FakeBrowser::deliverResults(std::vector<BrowseResult> results) {
    if (lifecycle_.cancelled()) return;
    executor_.post([self = shared_from_this(), results = std::move(results)]() mutable {
        if (self->lifecycle_.cancelled()) return;
        if (auto handler = self->resultsHandler_) handler(std::move(results));
    });
}

// --- FakeNet

std::shared_ptr<Listener> FakeNet::makeListener(const Parameters& parameters) {
    if (listenerFailure_) {
        const auto error = *std::exchange(listenerFailure_, std::nullopt);
        throw std::system_error(error);
    }
    auto listener = std::make_shared<FakeListener>(*this, executor_, parameters);
    listeners_.push_back(listener);
    return listener;
}

std::shared_ptr<Browser> FakeNet::makeBrowser(std::string serviceType, const Parameters& parameters) {
    auto browser = std::make_shared<FakeBrowser>(executor_, std::move(serviceType), parameters);
    browsers_.push_back(browser);
    return browser;
}

std::shared_ptr<Connection> FakeNet::makeConnection(Endpoint to, const Parameters& parameters) {
    auto connection = std::make_shared<FakeConnection>(executor_, std::move(to), parameters, false);
    connections_.push_back(connection);
    return connection;
}

void FakeNet::forget() {
    listeners_.clear();
    browsers_.clear();
    connections_.clear();
}

}  // namespace orvane::platform::net

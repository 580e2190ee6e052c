#include "platform/net/fake_net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::platform::net {
namespace {

using Kind = State::Kind;

// Records deliveries as short texts, in the order they arrive.
struct Journal {
    std::vector<std::string> lines;
    Connection::StateHandler states(std::string who) {
        return [this, who](State s) { lines.push_back(who + " " + describe(s)); };
    }
    Connection::ReceiveCompletion receive(std::string who) {
        return [this, who](std::optional<Bytes> bytes, bool complete, std::error_code ec) {
            std::string line = who + " receive";
            if (bytes) line += " '" + std::string(bytes->begin(), bytes->end()) + "'";
            if (complete) line += " eof";
            if (ec) line += " error(" + ec.message() + ")";
            lines.push_back(line);
        };
    }
    Connection::SendCompletion send(std::string who) {
        return [this, who](std::error_code ec) {
            lines.push_back(who + (ec ? " sent error(" + ec.message() + ")" : " sent"));
        };
    }
};

class FakeNetTest : public ::testing::Test {
protected:
    dispatch::ManualExecutor executor;
    FakeNet net{executor};
    Journal journal;
    const ServiceEndpoint phone{"Phone", "_orvane._tcp", "local", Interface{2, "usbA", InterfaceType::wiredEthernet}};

    std::shared_ptr<FakeConnection> dial() {
        Parameters p;
        p.requiredInterfaceType = InterfaceType::wiredEthernet;
        auto c = net.makeConnection(phone, p);
        EXPECT_EQ(c, net.lastConnection());
        return net.lastConnection();
    }
};

TEST_F(FakeNetTest, DeliveriesArePostedAndReadTheHandlerWhenTheyRun) {
    auto c = dial();
    c->setStateHandler(journal.states("old"));
    c->deliverState({Kind::preparing, {}});
    c->deliverState({Kind::waiting, std::make_error_code(std::errc::network_unreachable)});
    EXPECT_TRUE(journal.lines.empty());         // nothing runs inside the call
    EXPECT_EQ(c->state().kind, Kind::waiting);  // the state itself is current at once
    c->setStateHandler(journal.states("new"));
    executor.runUntilIdle();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"new preparing", "new waiting(Network is unreachable)"}));

    // A handler removed before its queued delivery runs is never called.
    c->deliverState({Kind::preparing, {}});
    c->setStateHandler(nullptr);
    executor.runUntilIdle();
    EXPECT_EQ(journal.lines.size(), 2u);
}

TEST_F(FakeNetTest, AfterCancelOnlyTheCancelledStateArrivesAndOnlyToAHandlerStillSet) {
    struct Row {
        bool removeHandlerFirst;
        std::vector<std::string> expected;
    };
    for (const Row& row : {Row{false, {"c cancelled"}}, Row{true, {}}}) {
        journal.lines.clear();
        auto c = dial();
        c->setStateHandler(journal.states("c"));
        c->receive(1, 65536, journal.receive("c"));
        c->send(bytesOf("queued"), journal.send("c"));
        c->becomeReady();  // queued, not yet delivered
        c->deliverBytes(bytesOf("late"));
        if (row.removeHandlerFirst) c->setStateHandler(nullptr);
        c->cancel();
        c->completeAllSends();
        c->deliverBytes(bytesOf("after"));
        c->fail(std::make_error_code(std::errc::connection_reset));
        executor.runUntilIdle();
        EXPECT_EQ(journal.lines, row.expected) << "handler removed first: " << row.removeHandlerFirst;
        EXPECT_EQ(c->lifecycle().stateHandlerAtCancel, !row.removeHandlerFirst);
        EXPECT_EQ(c->state().kind, Kind::cancelled);
        EXPECT_EQ(c->pendingSendCount(), 0u);
    }

    // The listener and the browser keep the same silence.
    auto listener = std::static_pointer_cast<FakeListener>(net.makeListener({}));
    auto browser = std::static_pointer_cast<FakeBrowser>(net.makeBrowser("_orvane._tcp", {}));
    int calls = 0;
    listener->setNewConnectionHandler([&](std::shared_ptr<Connection>) { ++calls; });
    listener->setStateHandler([&](State s) { calls += s.kind == Kind::cancelled ? 100 : 1; });
    browser->setResultsHandler([&](std::vector<BrowseResult>) { ++calls; });
    listener->deliverState({Kind::ready, {}});
    listener->deliverInbound({"10.0.0.2", 51000});
    browser->deliverResults({BrowseResult{phone, {}}});
    listener->cancel();
    browser->cancel();
    listener->deliverInbound({"10.0.0.3", 51000});
    executor.runUntilIdle();
    EXPECT_EQ(calls, 100);
}

TEST_F(FakeNetTest, ReadyComesBeforeTheFirstReceiveAndChunksKeepTheirOrder) {
    auto c = dial();
    c->setStateHandler(journal.states("c"));
    c->receive(1, 4, journal.receive("c"));
    c->deliverBytes(bytesOf("abcdef"));  // before ready: held
    executor.runUntilIdle();
    EXPECT_TRUE(journal.lines.empty());
    c->becomeReady({Interface{2, "usbA", InterfaceType::wiredEthernet}});
    c->receive(1, 65536, journal.receive("c"));
    c->receive(1, 65536, journal.receive("c"));
    c->deliverBytes(bytesOf("gh"));
    executor.runUntilIdle();
    // The first receive's maximum of 4 splits the chunk; the rest comes next.
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"c ready", "c receive 'abcd'", "c receive 'ef'", "c receive 'gh'"}));
    EXPECT_EQ(c->availableInterfaces().at(0).name, "usbA");
    EXPECT_EQ(c->receivesAsked().front(), (FakeConnection::ReceiveRequest{1, 4}));
    EXPECT_EQ(c->receivesAsked().size(), 3u);
}

TEST_F(FakeNetTest, EndOfStreamIsAReceiveWithIsCompleteNotAState) {
    auto c = dial();
    c->setStateHandler(journal.states("c"));
    c->becomeReady();
    c->deliverBytes(bytesOf("last"));
    c->deliverEndOfStream();
    for (int i = 0; i < 3; ++i) c->receive(1, 65536, journal.receive("c"));
    executor.runUntilIdle();
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"c ready", "c receive 'last'", "c receive eof", "c receive eof"}));
    EXPECT_EQ(c->state().kind, Kind::ready);
}

TEST_F(FakeNetTest, FailedArrivesBeforeThePendingReceiveAndTheUnfinishedSendsCompleteWithItsError) {
    auto c = dial();
    c->setStateHandler(journal.states("c"));
    c->becomeReady();
    c->send(bytesOf("one"), journal.send("1"));
    c->send(bytesOf("two"), journal.send("2"));
    c->send(bytesOf("three"), journal.send("3"));
    EXPECT_TRUE(c->completeSend());
    c->receive(1, 65536, journal.receive("c"));
    c->fail(std::make_error_code(std::errc::timed_out));
    c->send(bytesOf("after"), journal.send("4"));
    executor.runUntilIdle();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{
                                 "c ready",
                                 "1 sent",
                                 "c failed(Connection timed out)",
                                 "2 sent error(Connection timed out)",
                                 "3 sent error(Connection timed out)",
                                 "c receive error(Connection timed out)",
                                 "4 sent error(Connection timed out)",
                             }));
    EXPECT_EQ(c->sent(), (std::vector<Bytes>{bytesOf("one"), bytesOf("two"), bytesOf("three"), bytesOf("after")}));
    EXPECT_FALSE(c->completeSend());
}

TEST_F(FakeNetTest, SendsCompleteInOrderAsTheTestSaysAndAfterCancelAsCancelled) {
    auto c = dial();
    c->becomeReady();
    c->send(bytesOf("a"), journal.send("a"));
    c->send(bytesOf("b"), journal.send("b"));
    EXPECT_EQ(c->pendingSendCount(), 2u);
    c->completeSend(std::make_error_code(std::errc::no_buffer_space));
    executor.runUntilIdle();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"a sent error(No buffer space available)"}));
    c->cancel();
    c->send(bytesOf("c"), journal.send("c"));
    executor.runUntilIdle();
    EXPECT_EQ(journal.lines.back(),
              "c sent error(" + std::make_error_code(std::errc::operation_canceled).message() + ")");
    EXPECT_EQ(journal.lines.size(), 2u);  // b was still pending at cancel: never completed
    EXPECT_EQ(c->sendsAfterCancel(), 1u);
}

TEST_F(FakeNetTest, RecordsWhatTheServiceDid) {
    Parameters p;
    p.noDelay = true;
    p.enableKeepalive = true;
    p.keepaliveIdle = 5;
    auto listener = std::static_pointer_cast<FakeListener>(net.makeListener(p));
    listener->setService("Phone", "_orvane._tcp");
    EXPECT_FALSE(listener->lifecycle().started());
    listener->start();
    EXPECT_EQ(listener->parameters(), p);
    EXPECT_EQ(listener->serviceName(), "Phone");
    EXPECT_EQ(listener->serviceType(), "_orvane._tcp");
    EXPECT_EQ(listener->port(), 52000);
    listener->setPort(std::nullopt);
    EXPECT_EQ(listener->port(), std::nullopt);
    EXPECT_FALSE(listener->hasNewConnectionHandler());

    // Inbound connections are new, not started, and listed with the rest.
    std::shared_ptr<Connection> handed;
    listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) { handed = std::move(c); });
    auto inbound = listener->deliverInbound({"10.0.0.2", 51000});
    executor.runUntilIdle();
    EXPECT_EQ(handed, inbound);
    EXPECT_TRUE(inbound->isInbound());
    EXPECT_EQ(inbound->state().kind, Kind::setup);
    EXPECT_FALSE(inbound->lifecycle().started());
    EXPECT_EQ(std::get<HostPortEndpoint>(inbound->endpoint()), (HostPortEndpoint{"10.0.0.2", 51000}));
    EXPECT_EQ(net.lastConnection(), inbound);

    net.failNextListener(std::make_error_code(std::errc::address_in_use));
    EXPECT_THROW(net.makeListener(p), std::system_error);
    EXPECT_NO_THROW(net.makeListener(p));  // only the next one
    EXPECT_EQ(net.listeners().size(), 2u);

    auto browser = std::static_pointer_cast<FakeBrowser>(net.makeBrowser("_orvane._tcp", p));
    browser->setStateHandler([](State) {});
    browser->cancel();
    browser->cancel();
    EXPECT_EQ(browser->lifecycle().cancelCount, 2);
    EXPECT_EQ(browser->lifecycle().stateHandlerAtCancel, true);
    EXPECT_EQ(browser->serviceType(), "_orvane._tcp");

    // forget() lets objects the service dropped really go.
    std::weak_ptr<FakeBrowser> weak = browser;
    browser.reset();
    executor.runUntilIdle();
    net.forget();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orvane::platform::net

#include "link/service/orvane_link.hpp"

#include "orvane_link_testing.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using namespace testing;
using oslog::Level;

TEST(OrvaneLinkConnection, ALinkThenADropAndARedialInOrder) {
    LinkBench mac(Role::dialer);
    const LinkIdentity phoneIdentity;
    const LinkPeerIdentity phonePeer{phoneIdentity.publicKey(), "Phone"};
    const std::string fp = phoneIdentity.fingerprint();
    const LinkPeerID peer1(1), peer2(2);
    const std::string path = "connected via wlan0 (wifi) [mode: auto]";

    mac.link->discover(LinkPath::auto_);
    mac.run();
    mac.net->lastBrowser()->deliverState({net::State::Kind::ready, {}});
    mac.net->lastBrowser()->deliverResults({result("Phone", {wlan0})});
    mac.run();
    mac.connection(0)->deliverState({net::State::Kind::preparing, {}});
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::state("discovering _orvane._tcp…"),
                              LinkEvent::state("browser ready"),
                              LinkEvent::peersDiscovered({{"Phone"}}),
                              LinkEvent::state("discovered Phone on no specific interface"),
                              LinkEvent::state("connection preparing"),
                          }));
    EXPECT_EQ(mac.connection(0)->endpoint(), net::Endpoint(service("Phone")));
    EXPECT_EQ(mac.connection(0)->parameters(), linkParameters(LinkPath::auto_));

    auto phone = linkPhone(mac, {wlan0}, phoneIdentity);
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::state(path),
                              LinkEvent::peerConnected(peer1, "Phone", path),
                              LinkEvent::peerIdentified(peer1, phonePeer),
                              LinkEvent::state("peer#1 proved its key [" + fp + "]"),
                              LinkEvent::state("session established with \"Phone\" [" + fp + "] on peer#1 — encrypted"),
                              LinkEvent::sessionEstablished(peer1, "Phone"),
                          }));
    const auto info = mac.logged(Level::info);
    for (const auto& line : {"peer connected: Phone as peer#1", "→ handshake 70B", "← handshake on peer#1"})
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;

    // A steady link is quiet: neither the watchdog nor the hello timer fires.
    mac.advance(30s);
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});

    mac.connection(0)->fail(errc(ETIMEDOUT));
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::peerDisconnected(peer1, "Connection timed out"),
                              LinkEvent::state("reconnecting in 0.5 seconds…"),
                          }));
    mac.advance(499ms);
    EXPECT_EQ(mac.net->connections().size(), 1u);
    mac.advance(1ms);
    ASSERT_EQ(mac.net->connections().size(), 2u);
    EXPECT_EQ(mac.connection(1)->endpoint(), net::Endpoint(service("Phone")));
    EXPECT_TRUE(mac.connection(1)->lifecycle().started());
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});

    linkPhone(mac, {wlan0}, phoneIdentity);
    const auto relinked = mac.take();
    ASSERT_FALSE(relinked.empty());
    EXPECT_EQ(relinked[1], LinkEvent::peerConnected(peer2, "Phone", path));
    EXPECT_EQ(relinked.back(), LinkEvent::sessionEstablished(peer2, "Phone"));
}

TEST(OrvaneLinkConnection, TheWatchdogEndsADialThatNeverBecomesReadyAfterFiveSeconds) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::wifi, {result("Phone", {wlan0})});
    const auto dialed = mac.connection(0);
    EXPECT_EQ(dialed->endpoint(), net::Endpoint(net::ServiceEndpoint{"Phone", "_orvane._tcp", "local", wlan0}));
    mac.take();

    dialed->deliverState({net::State::Kind::waiting, errc(ENETUNREACH)});
    mac.run();
    dialed->deliverState({net::State::Kind::waiting, errc(ENETUNREACH)});
    mac.advance(4999ms);
    EXPECT_EQ(mac.takeLines(), (std::vector<std::string>{"connection waiting(Network is unreachable)",
                                                         "connection waiting(Network is unreachable)"}));
    mac.advance(1ms);
    EXPECT_EQ(mac.take(), stateEvents({"connect timed out — retrying",
                                       "dial never connected — re-browsing in 0.5 seconds"}));
    EXPECT_EQ(dialed->lifecycle().stateHandlerAtCancel, false);
    const auto oldBrowser = mac.net->lastBrowser();
    EXPECT_EQ(oldBrowser->lifecycle().stateHandlerAtCancel, false);
    EXPECT_FALSE(oldBrowser->hasResultsHandler());

    mac.advance(499ms);
    EXPECT_EQ(mac.net->browsers().size(), 1u);
    mac.advance(1ms);
    EXPECT_EQ(mac.takeLines(), std::vector<std::string>{"discovering _orvane._tcp…"});
    ASSERT_EQ(mac.net->browsers().size(), 2u);
    EXPECT_EQ(mac.net->lastBrowser()->parameters(), linkParameters(LinkPath::wifi));
}

TEST(OrvaneLinkConnection, TheHelloTimerEndsAHandshakeStillRunningTenSecondsAfterReady) {
    struct Case {
        const char* name;
        Role role;
        bool withTrustStore;  // the dialer then waits for approval, which the timer leaves alone
        std::vector<LinkEvent> atTenSeconds;
    };
    const LinkPeerID peer1(1);
    for (const auto& c : std::vector<Case>{
             {"dialer without an answer", Role::dialer, false,
              {LinkEvent::state("handshake failed on peer#1: no key confirmation"),
               LinkEvent::peerDisconnected(peer1, "no key confirmation"),
               LinkEvent::state("reconnecting in 0.5 seconds…")}},
             {"listener without a hello", Role::listener, false,
              {LinkEvent::state("handshake timed out — no hello"), LinkEvent::peerDisconnected(peer1, "no hello")}},
             {"dialer awaiting approval", Role::dialer, true, {}},
         }) {
        SCOPED_TRACE(c.name);
        LinkBench bench(c.role, "", c.withTrustStore ? memoryTrustStore() : nullptr);
        std::shared_ptr<FakeConnection> conn;
        if (c.role == Role::dialer) {
            bench.discover(LinkPath::auto_, {result("Phone", {wlan0})});
            conn = bench.connection(0);
        } else {
            bench.link->advertise("Phone");
            bench.run();
            conn = bench.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
        }
        bench.advance(3s);  // the timer counts from ready, not from adoption
        if (c.withTrustStore) {
            linkPhone(bench);
            ASSERT_EQ(withoutLines(bench.take()).back().kind(), LinkEvent::Kind::approvalRequired);
        } else {
            conn->becomeReady();
            bench.run();
        }
        bench.take();
        bench.advance(9999ms);
        EXPECT_EQ(bench.take(), std::vector<LinkEvent>{});
        bench.advance(1ms);
        EXPECT_EQ(bench.take(), c.atTenSeconds);
    }
}

TEST(OrvaneLinkConnection, PlatformStatesOfALinkedConnection) {
    struct Case {
        net::State state;
        std::vector<LinkEvent> events;
    };
    const LinkPeerID peer1(1);
    for (const auto& [state, events] : std::vector<Case>{
             {{net::State::Kind::failed, errc(ECONNRESET)},
              {LinkEvent::peerDisconnected(peer1, "Connection reset by peer"),
               LinkEvent::state("reconnecting in 0.5 seconds…")}},
             {{net::State::Kind::cancelled, {}},
              {LinkEvent::peerDisconnected(peer1, "cancelled"), LinkEvent::state("reconnecting in 0.5 seconds…")}},
             {{net::State::Kind::waiting, errc(EHOSTUNREACH)}, stateEvents({"connection waiting(No route to host)"})},
             {{net::State::Kind::setup, {}}, stateEvents({"connection setup"})},
         }) {
        SCOPED_TRACE(net::describe(state));
        LinkBench mac(Role::dialer);
        mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
        linkPhone(mac);
        mac.take();
        mac.connection(0)->deliverState(state);
        mac.run();
        EXPECT_EQ(mac.take(), events);
        // A closed peer reports nothing more, however its stream ends.
        mac.connection(0)->deliverEndOfStream();
        mac.run();
        EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
    }
}

TEST(OrvaneLinkConnection, TheConnectedLineNamesThePathsInterfacesAndTheMode) {
    struct Case {
        LinkPath path;
        std::vector<net::Interface> ready;
        std::string line;
    };
    for (const auto& [path, ready, line] : std::vector<Case>{
             {LinkPath::wifi, {}, "connected via unknown [mode: wifi]"},
             {LinkPath::usb, {usb0, wlan0}, "connected via usb0 (wiredEthernet), wlan0 (wifi) [mode: usb]"},
         }) {
        LinkBench mac(Role::dialer);
        mac.discover(path, {result("Phone", {wlan0, usb0})});
        mac.take();
        mac.connection(0)->becomeReady(ready);
        mac.run();
        EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{LinkEvent::state(line),
                                                      LinkEvent::peerConnected(LinkPeerID(1), "Phone", line)}));
    }
}

}  // namespace
}  // namespace orvane::link

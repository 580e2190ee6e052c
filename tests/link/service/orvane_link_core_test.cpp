#include "link/service/orvane_link.hpp"

#include "orvane_link_testing.hpp"
#include "platform/dispatch/serial_queue.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using namespace testing;

TEST(OrvaneLinkCore, ANewServiceIsSilentUntilAnOperationRunsAndStopChangesNothing) {
    for (const Role role : {Role::dialer, Role::listener}) {
        LinkBench bench(role);
        const std::string fingerprint = bench.link->fingerprint();
        EXPECT_EQ(fingerprint, bench.identity.fingerprint());
        bench.advance(30s);
        bench.link->stop();
        bench.advance(30s);
        EXPECT_EQ(bench.take(), std::vector<LinkEvent>{});
        EXPECT_TRUE(bench.net->listeners().empty());
        EXPECT_TRUE(bench.net->browsers().empty());
        EXPECT_TRUE(bench.net->connections().empty());
        EXPECT_EQ(bench.link->fingerprint(), fingerprint);
    }
}

TEST(OrvaneLinkCore, ParametersFollowThePath) {
    struct Case {
        LinkPath path;
        std::optional<net::InterfaceType> required;
    };
    for (const auto& [path, required] : std::vector<Case>{
             {LinkPath::auto_, std::nullopt},
             {LinkPath::usb, net::InterfaceType::wiredEthernet},
             {LinkPath::wifi, net::InterfaceType::wifi},
         }) {
        EXPECT_EQ(linkParameters(path), (net::Parameters{required, false, true, true, 5, 2, 3}));
    }
}

TEST(OrvaneLinkCore, DurationsReadAsDecimalSeconds) {
    EXPECT_EQ(durationText(500ms), "0.5 seconds");
    EXPECT_EQ(durationText(1s), "1.0 seconds");
    EXPECT_EQ(durationText(4500ms), "4.5 seconds");
    EXPECT_EQ(durationText(5s), "5.0 seconds");
}

TEST(OrvaneLinkCore, StopWhileLinkedClosesSilentlyAndTheNextDiscoveryStartsAfresh) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    linkPhone(mac);
    mac.take();

    mac.link->stop();
    mac.run();
    // Only the browser's own cancelled state is reported; the peer goes without an event.
    EXPECT_EQ(mac.take(), stateEvents({"browser cancelled"}));
    const auto first = mac.connection(0);
    EXPECT_TRUE(first->lifecycle().cancelled());
    EXPECT_EQ(first->lifecycle().stateHandlerAtCancel, false);
    mac.advance(30s);
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
    EXPECT_EQ(mac.net->connections().size(), 1u);

    // Idle machine, no attempts counted: the phone is dialed at once, and a dial
    // that never connects counts as the first attempt.
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    ASSERT_EQ(mac.net->connections().size(), 2u);
    mac.connection(1)->fail(errc(ECONNREFUSED));
    mac.run();
    EXPECT_EQ(mac.takeLines(), (std::vector<std::string>{
                                   "discovering _orvane._tcp…",
                                   "discovered Phone on no specific interface",
                                   "dial never connected — re-browsing in 0.5 seconds",
                               }));
}

// Callbacks enter the service directly, without a second hop, so what the
// network delivered before a stop is handled before it, and the stop ends it.
TEST(OrvaneLinkCore, WhatArrivedBeforeAStopIsHandledBeforeItAndEndedByIt) {
    LinkBench mac(Role::dialer);
    mac.link->discover(LinkPath::auto_);
    mac.run();
    mac.take();
    mac.net->lastBrowser()->deliverResults({result("Phone", {wlan0})});
    mac.link->stop();
    mac.advance(30s);
    EXPECT_EQ(mac.takeLines(), (std::vector<std::string>{"discovered Phone on no specific interface",
                                                         "browser cancelled"}));
    ASSERT_EQ(mac.net->connections().size(), 1u);
    EXPECT_EQ(mac.connection(0)->lifecycle().stateHandlerAtCancel, false);

    LinkBench phone(Role::listener);
    phone.link->advertise("Phone");
    phone.run();
    phone.take();
    const auto inbound = phone.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
    phone.link->stop();
    phone.advance(30s);
    EXPECT_EQ(phone.takeLines(), std::vector<std::string>{"inbound connection from 10.0.0.1:50000"});
    EXPECT_EQ(inbound->lifecycle().stateHandlerAtCancel, false);
}

TEST(OrvaneLinkCore, ReleasingTheServiceClosesEverythingQuietly) {
    LinkBench mac(Role::dialer);
    mac.link->setReceiveLivenessEnabled(true);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    linkPhone(mac);
    LinkBench phone(Role::listener);
    phone.link->advertise("Phone");
    phone.run();
    auto inbound = phone.net->lastListener()->deliverInbound({"10.0.0.9", 50000});
    phone.run();
    mac.take();
    phone.take();

    mac.link.reset();
    phone.link.reset();
    mac.advance(60s);
    phone.advance(60s);
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
    EXPECT_EQ(phone.take(), std::vector<LinkEvent>{});
    for (const auto& conn : {mac.connection(0), inbound}) {
        EXPECT_TRUE(conn->lifecycle().cancelled());
        EXPECT_EQ(conn->lifecycle().stateHandlerAtCancel, false);
    }
    EXPECT_EQ(mac.net->lastBrowser()->lifecycle().stateHandlerAtCancel, false);
    EXPECT_FALSE(mac.net->lastBrowser()->hasResultsHandler());
    EXPECT_EQ(phone.net->lastListener()->lifecycle().stateHandlerAtCancel, false);
    EXPECT_FALSE(phone.net->lastListener()->hasNewConnectionHandler());
}

TEST(OrvaneLinkCore, OnItsRuntimeOperationsRunOnTheLinkThreadAndReleaseHappensThere) {
    dispatch::SerialQueue runtime(std::string(OrvaneLink::queueLabel));
    auto netExecutor = std::make_shared<dispatch::QueueExecutor>(runtime);
    auto net = std::make_shared<net::FakeNet>(*netExecutor);
    auto link = OrvaneLink::create(runtime, net, LinkIdentity(), Role::dialer, "Mac");
    const auto stream = link->events();

    link->discover(LinkPath::wifi);  // from this thread; it runs on the link thread
    const auto first = stream->next(std::chrono::seconds(10));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, LinkEvent::state("discovering _orvane._tcp…"));

    std::shared_ptr<net::FakeBrowser> browser;
    runtime.sync([&] { browser = net->lastBrowser(); });
    ASSERT_TRUE(browser);
    link.reset();
    runtime.sync([] {});  // the deletion was posted before this
    runtime.sync([&] {
        EXPECT_TRUE(browser->lifecycle().cancelled());
        EXPECT_FALSE(browser->hasStateHandler());
    });
}

TEST(LinkEventJson, EveryCaseWithItsFieldsByName) {
    const LinkPeerID id(7);
    const LinkPeerIdentity identity{Bytes(32, 0x11), "Phone"};
    const std::string key = std::string(64, '1');
    const std::string fp = identity.fingerprint();
    struct Case {
        LinkEvent event;
        std::string json;
    };
    for (const auto& [event, json] : std::vector<Case>{
             {LinkEvent::state("listener ready on port 51000"),
              R"({"event":"state","line":"listener ready on port 51000"})"},
             {LinkEvent::peerConnected(id, "Phone", "connected via wlan0 (wifi) [mode: auto]"),
              R"({"event":"peerConnected","name":"Phone","path":"connected via wlan0 (wifi) [mode: auto]","peer":"peer#7"})"},
             {LinkEvent::approvalRequired(id, identity),
              R"({"event":"approvalRequired","identity":{"fingerprint":")" + fp + R"(","name":"Phone","publicKey_hex":")" +
                  key + R"("},"peer":"peer#7"})"},
             {LinkEvent::sessionEstablished(id, "Phone"), R"({"event":"sessionEstablished","name":"Phone","peer":"peer#7"})"},
             {LinkEvent::peerDisconnected(id, "closed by peer"),
              R"({"event":"peerDisconnected","peer":"peer#7","reason":"closed by peer"})"},
             {LinkEvent::received(id, text(Kind::ping, "hi")),
              R"({"event":"received","frame":{"kind":"ping","payload_hex":"6869","text":"hi"},"peer":"peer#7"})"},
             {LinkEvent::received(id, LinkFrame(Kind::videoFrame, Bytes{0x01, 0xFF})),
              R"({"event":"received","frame":{"kind":"videoFrame","payload_hex":"01ff"},"peer":"peer#7"})"},
             {LinkEvent::peersDiscovered({{"Phone"}, {"Tablet"}}),
              R"({"candidates":[{"name":"Phone"},{"name":"Tablet"}],"event":"peersDiscovered"})"},
             {LinkEvent::peersDiscovered({}), R"({"candidates":[],"event":"peersDiscovered"})"},
             {LinkEvent::peerIdentified(id, identity),
              R"({"event":"peerIdentified","identity":{"fingerprint":")" + fp + R"(","name":"Phone","publicKey_hex":")" +
                  key + R"("},"peer":"peer#7"})"},
             {LinkEvent::pairingDeclined({PairingDecline::Reason::notSelected, "Studio Mac"}),
              R"({"decline":{"reason":"notSelected","selectedPeerName":"Studio Mac"},"event":"pairingDeclined"})"},
             {LinkEvent::pairingDeclined({PairingDecline::Reason::updateRequired, ""}),
              R"({"decline":{"reason":"updateRequired","selectedPeerName":""},"event":"pairingDeclined"})"},
             {LinkEvent::keyframeNeeded(), R"({"event":"keyframeNeeded"})"},
             // An endpoint name is not checked by anyone; the line still dumps.
             {LinkEvent::state("discovered \xFFPhone"), R"({"event":"state","line":"discovered �Phone"})"},
         }) {
        EXPECT_EQ(toJson(event).dump(), json);
    }
}

}  // namespace
}  // namespace orvane::link

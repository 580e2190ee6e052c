#include "link/service/orvane_link.hpp"

#include "orvane_link_testing.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using namespace testing;

net::Endpoint boundTo(const std::string& name, const net::Interface& itf) {
    return net::ServiceEndpoint{name, "_orvane._tcp", "local", itf};
}

TEST(OrvaneLinkBrowse, ASecondDiscoverKeepsTheFirstBrowserAndPath) {
    LinkBench mac(Role::dialer);
    mac.link->discover(LinkPath::usb);
    mac.link->discover(LinkPath::wifi);
    mac.run();
    EXPECT_EQ(mac.takeLines(),
              (std::vector<std::string>{"discovering _orvane._tcp…", "discover ignored — already browsing"}));
    ASSERT_EQ(mac.net->browsers().size(), 1u);
    EXPECT_EQ(mac.net->lastBrowser()->serviceType(), "_orvane._tcp");
    EXPECT_EQ(mac.net->lastBrowser()->parameters(), linkParameters(LinkPath::usb));
    EXPECT_TRUE(mac.net->lastBrowser()->lifecycle().started());
    // The ignored path changes neither the interface dialed nor the dial's parameters.
    mac.net->lastBrowser()->deliverResults({result("Phone", {wlan0}), result("Phone", {usb0})});
    mac.run();
    ASSERT_EQ(mac.net->connections().size(), 1u);
    EXPECT_EQ(mac.connection(0)->endpoint(), boundTo("Phone", usb0));
    EXPECT_EQ(mac.connection(0)->parameters(), linkParameters(LinkPath::usb));
    EXPECT_EQ(mac.takeLines().back(), "discovered Phone on usb0 (wiredEthernet)");
}

TEST(OrvaneLinkBrowse, OnePhoneSeenTwiceIsOneCandidateDialedOnThePathsInterface) {
    struct Case {
        LinkPath path;
        net::Endpoint dialed;
        std::string line;
        std::vector<net::BrowseResult> results = {result("Phone", {wlan0}), result("Phone", {usb0})};
    };
    const net::Interface usb1{4, "usb1", net::InterfaceType::wiredEthernet};
    for (const auto& [path, dialed, line, results] : std::vector<Case>{
             {LinkPath::auto_, service("Phone"), "discovered Phone on no specific interface"},
             {LinkPath::usb, boundTo("Phone", usb0), "discovered Phone on usb0 (wiredEthernet)"},
             {LinkPath::wifi, boundTo("Phone", wlan0), "discovered Phone on wlan0 (wifi)"},
             // Seen on two wired interfaces: the first one it was seen on is dialed.
             {LinkPath::usb, boundTo("Phone", usb1), "discovered Phone on usb1 (wiredEthernet)",
              {result("Phone", {wlan0}), result("Phone", {usb1}), result("Phone", {usb0})}},
             {LinkPath::usb, boundTo("Phone", usb0), "discovered Phone on usb0 (wiredEthernet)",
              {result("Phone", {wlan0, usb0, usb1})}},
         }) {
        SCOPED_TRACE(line);
        LinkBench mac(Role::dialer);
        mac.discover(path, results);
        EXPECT_EQ(withoutLines(mac.take()), std::vector<LinkEvent>{LinkEvent::peersDiscovered({{"Phone"}})});
        ASSERT_EQ(mac.net->connections().size(), 1u);
        EXPECT_EQ(mac.connection(0)->endpoint(), dialed);
        EXPECT_EQ(mac.connection(0)->parameters(), linkParameters(path));
        const auto lines = linesOf(mac.recorded);
        EXPECT_EQ(lines.back(), line);
    }
}

TEST(OrvaneLinkBrowse, APhoneNotYetSeenOnThePathIsWaitedFor) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::usb, {result("Tablet", {}), result("Phone", {wlan0})});
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::state("discovering _orvane._tcp…"),
                              LinkEvent::peersDiscovered({{"Tablet"}, {"Phone"}}),
                              LinkEvent::state("waiting — \"Tablet\" not seen on USB yet"),
                          }));
    EXPECT_TRUE(mac.net->connections().empty());

    mac.net->lastBrowser()->deliverResults({result("Tablet", {}), result("Phone", {wlan0, usb0})});
    mac.run();
    EXPECT_EQ(mac.takeLines(), std::vector<std::string>{"discovered Phone on usb0 (wiredEthernet)"});
    ASSERT_EQ(mac.net->connections().size(), 1u);
    EXPECT_EQ(mac.connection(0)->endpoint(), boundTo("Phone", usb0));
}

TEST(OrvaneLinkBrowse, WithNoDeviceSelectedEveryChangeIsReportedAndNothingDialed) {
    LinkBench mac(Role::dialer);
    mac.link->setDialSelection(LinkDialSelection::noDevice());
    mac.discover(LinkPath::usb, {result("Phone", {wlan0})});
    mac.net->lastBrowser()->deliverResults({});
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::state("dial selection → no device"),
                              LinkEvent::state("discovering _orvane._tcp…"),
                              LinkEvent::peersDiscovered({{"Phone"}}),
                              LinkEvent::peersDiscovered({}),
                          }));
    EXPECT_TRUE(mac.net->connections().empty());
}

TEST(OrvaneLinkBrowse, ALinkedPhoneSeenAgainWritesOneDiscoveredLineAndIsNotRedialed) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    linkPhone(mac);
    mac.take();
    mac.net->lastBrowser()->deliverResults({result("Phone", {wlan0}), result("Tablet", {wlan0})});
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::peersDiscovered({{"Phone"}, {"Tablet"}}),
                              LinkEvent::state("discovered Phone on no specific interface"),
                          }));
    EXPECT_EQ(mac.net->connections().size(), 1u);
}

TEST(OrvaneLinkBrowse, ALinkedPhoneThatVanishesAndReappearsIsKeptOnlyWhileFramesFlow) {
    struct Case {
        const char* name;
        bool liveness;
        bool framesFlow;
        std::vector<std::string> onReturn;
    };
    const std::vector<std::string> restarted = {
        "peer re-advertised after vanishing — assuming it restarted",
        "reconnecting in 0.5 seconds…",
        "discovered Phone on no specific interface",
    };
    for (const auto& c : std::vector<Case>{
             {"liveness on, frames flowing", true, true,
              {"peer re-advertised while frames still flow — keeping the connection",
               "discovered Phone on no specific interface"}},
             {"liveness on, silent", true, false, restarted},
             {"liveness off", false, true, restarted},
         }) {
        SCOPED_TRACE(c.name);
        LinkBench mac(Role::dialer);
        mac.link->setReceiveLivenessEnabled(c.liveness);
        mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
        auto phone = linkPhone(mac);
        mac.advance(2s);  // a tick before the session's first frame: not judged yet
        if (c.framesFlow) {
            phone.sendSealed(text(Kind::pong, "pong"));
            mac.advance(2s);
        } else {
            mac.advance(2s);  // still no frame: nothing flows
        }
        mac.take();

        // Vanishing alone changes nothing visible.
        mac.net->lastBrowser()->deliverResults({});
        mac.run();
        EXPECT_EQ(mac.take(), std::vector<LinkEvent>{LinkEvent::peersDiscovered({})});

        mac.net->lastBrowser()->deliverResults({result("Phone", {wlan0})});
        mac.run();
        const auto events = mac.take();
        EXPECT_EQ(linesOf(events), c.onReturn);
        const bool closed = c.onReturn.size() == restarted.size();
        const auto reported = withoutLines(events);
        EXPECT_EQ(reported.size(), closed ? 2u : 1u);
        if (closed) {
            EXPECT_EQ(reported[0], LinkEvent::peerDisconnected(LinkPeerID(1), "peer restarted"));
        }
        // The redial follows the backoff; the new result set finds the machine already dialing.
        mac.advance(500ms);
        EXPECT_EQ(mac.net->connections().size(), closed ? 2u : 1u);
    }
}

// The vanished mark of the linked phone is cleared when a new connection
// becomes ready: a later result set that lists the phone leaves the new link be.
TEST(OrvaneLinkBrowse, ANewConnectionClearsTheVanishedMark) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    linkPhone(mac);
    mac.net->lastBrowser()->deliverResults({});  // vanished while linked
    mac.run();
    mac.connection(0)->fail(errc(ECONNRESET));
    mac.run();
    mac.advance(500ms);  // the redial
    ASSERT_EQ(mac.net->connections().size(), 2u);
    linkPhone(mac);
    mac.take();

    mac.net->lastBrowser()->deliverResults({result("Phone", {wlan0})});
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{LinkEvent::peersDiscovered({{"Phone"}}),
                                                  LinkEvent::state("discovered Phone on no specific interface")}));
    EXPECT_FALSE(mac.connection(1)->lifecycle().cancelled());
}

// stop() starts the backoff again: after failed dials ran the count up, the
// first failure after a new discover waits the shortest delay.
TEST(OrvaneLinkBrowse, StopResetsTheBackoff) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    for (int attempt = 1; attempt <= 3; ++attempt) {
        mac.net->lastConnection()->fail(errc(ECONNREFUSED));
        mac.run();
        mac.advance(5s);
        mac.net->lastBrowser()->deliverResults({result("Phone", {wlan0})});
        mac.run();
    }
    mac.net->lastConnection()->fail(errc(ECONNREFUSED));
    mac.run();
    EXPECT_EQ(mac.takeLines().back(), "dial never connected — re-browsing in 2.0 seconds");

    mac.link->stop();
    mac.run();
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    mac.take();
    mac.net->lastConnection()->fail(errc(ECONNREFUSED));
    mac.run();
    EXPECT_EQ(mac.takeLines().back(), "dial never connected — re-browsing in 0.5 seconds");
}

// Each drop before a connection became ready counts one more attempt, whether
// it leads to a redial or a re-browse; a ready connection starts the count again.
TEST(OrvaneLinkBrowse, BackoffGrowsByHalfASecondUpToFiveSecondsAndResetsWhenReady) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    linkPhone(mac);
    mac.take();

    const std::vector<std::string> delays = {"0.5", "1.0", "1.5", "2.0", "2.5", "3.0",
                                             "3.5", "4.0", "4.5", "5.0", "5.0", "5.0"};
    std::size_t connections = 1, browsers = 1;
    for (std::size_t attempt = 0; attempt < delays.size(); ++attempt) {
        SCOPED_TRACE(attempt + 1);
        mac.net->lastConnection()->fail(errc(ECONNREFUSED));
        mac.run();
        const auto lines = mac.takeLines();
        ASSERT_FALSE(lines.empty());
        const auto delay = std::chrono::milliseconds(static_cast<int>(std::stod(delays[attempt]) * 1000));
        if (attempt == 0) {
            // The linked phone dropped: redial it.
            EXPECT_EQ(lines.back(), "reconnecting in " + delays[attempt] + " seconds…");
            mac.advance(delay - 1ms);
            EXPECT_EQ(mac.net->connections().size(), connections);
            mac.advance(1ms);
            EXPECT_EQ(mac.net->connections().size(), ++connections);
        } else {
            // A dial that never connected: the results are stale, browse again.
            EXPECT_EQ(lines.back(), "dial never connected — re-browsing in " + delays[attempt] + " seconds");
            mac.advance(delay - 1ms);
            EXPECT_EQ(mac.net->browsers().size(), browsers);
            mac.advance(1ms);
            EXPECT_EQ(mac.net->browsers().size(), ++browsers);
            mac.net->lastBrowser()->deliverResults({result("Phone", {wlan0})});
            mac.run();
            EXPECT_EQ(mac.net->connections().size(), ++connections);
        }
    }
    mac.take();
    linkPhone(mac);
    mac.net->lastConnection()->fail(errc(ECONNREFUSED));
    mac.run();
    EXPECT_EQ(mac.takeLines().back(), "reconnecting in 0.5 seconds…");
}

TEST(OrvaneLinkBrowse, ADelayedRedialDoesNothingOnceAnotherPhoneIsDialedOrLinked) {
    // The other phone's connection is still in the table, or it failed and the
    // machine moved on to browsing again: either way the old phone is not redialed.
    for (const bool otherFails : {false, true}) {
        SCOPED_TRACE(otherFails ? "other dial failed" : "other dial pending");
        LinkBench mac(Role::dialer);
        mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
        linkPhone(mac);
        mac.connection(0)->fail(errc(ECONNRESET));
        mac.run();
        mac.net->lastBrowser()->deliverResults({result("Tablet", {wlan0})});
        mac.run();
        ASSERT_EQ(mac.net->connections().size(), 2u);
        EXPECT_EQ(mac.connection(1)->endpoint(), net::Endpoint(service("Tablet")));
        if (otherFails) {
            mac.connection(1)->fail(errc(ECONNREFUSED));
            mac.run();
        }
        mac.advance(500ms);
        EXPECT_EQ(mac.net->connections().size(), 2u);
    }
}

TEST(OrvaneLinkBrowse, DeselectingTheLinkedPhoneClosesItAndTheRedialRefusesIt) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    linkPhone(mac);
    mac.take();

    mac.link->setDialSelection(LinkDialSelection::noDevice());
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::state("dial selection → no device"),
                              LinkEvent::state("\"Phone\" is no longer the selected device — closing"),
                              LinkEvent::peerDisconnected(LinkPeerID(1), "deselected"),
                              LinkEvent::state("reconnecting in 0.5 seconds…"),
                          }));
    mac.advance(500ms);
    EXPECT_EQ(mac.takeLines(), std::vector<std::string>{"not dialing \"Phone\" — not the selected device"});
    EXPECT_EQ(mac.net->connections().size(), 1u);

    // The refused phone is forgotten, so selecting it again dials it at once.
    mac.link->setDialSelection(LinkDialSelection::only("Phone"));
    mac.run();
    EXPECT_EQ(mac.takeLines(), (std::vector<std::string>{"dial selection → only \"Phone\"",
                                                         "discovered Phone on no specific interface"}));
    EXPECT_EQ(mac.net->connections().size(), 2u);
}

TEST(OrvaneLinkBrowse, SelectingAnyDeviceWhileLinkedToTheSecondPhoneSwitchesToTheFirst) {
    LinkBench mac(Role::dialer);
    mac.link->setDialSelection(LinkDialSelection::only("Tablet"));
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0}), result("Tablet", {wlan0})});
    ASSERT_EQ(mac.net->connections().size(), 1u);
    linkPhone(mac, {wlan0}, LinkIdentity(), "Tablet");
    mac.take();

    mac.link->setDialSelection(LinkDialSelection::anyPeer());
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::state("dial selection → any device"),
                              LinkEvent::state("discovered Phone on no specific interface"),
                              LinkEvent::peerDisconnected(LinkPeerID(1), "switched to another device"),
                          }));
    EXPECT_TRUE(mac.connection(0)->lifecycle().cancelled());
    EXPECT_EQ(mac.connection(0)->lifecycle().stateHandlerAtCancel, false);
    ASSERT_EQ(mac.net->connections().size(), 2u);
    EXPECT_EQ(mac.connection(1)->endpoint(), net::Endpoint(service("Phone")));

    // The same when the browse results put another phone first.
    linkPhone(mac);
    mac.take();
    mac.net->lastBrowser()->deliverResults({result("Tablet", {wlan0}), result("Phone", {wlan0})});
    mac.run();
    EXPECT_EQ(withoutLines(mac.take()), (std::vector<LinkEvent>{
                                            LinkEvent::peersDiscovered({{"Tablet"}, {"Phone"}}),
                                            LinkEvent::peerDisconnected(LinkPeerID(2), "switched to another device"),
                                        }));
    EXPECT_EQ(mac.net->connections().size(), 3u);
}

TEST(OrvaneLinkBrowse, ASelectionWhileStoppedIsStoredButDialsNothingUntilDiscovery) {
    LinkBench mac(Role::dialer);
    mac.link->setDialSelection(LinkDialSelection::noDevice());
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    mac.link->stop();
    mac.link->setDialSelection(LinkDialSelection::only("Phone"));
    mac.run();
    mac.take();
    EXPECT_TRUE(mac.net->connections().empty());

    mac.link->discover(LinkPath::auto_);
    mac.run();
    mac.net->lastBrowser()->deliverResults({result("Tablet", {wlan0}), result("Phone", {wlan0})});
    mac.run();
    ASSERT_EQ(mac.net->connections().size(), 1u);
    EXPECT_EQ(mac.connection(0)->endpoint(), net::Endpoint(service("Phone")));
}

TEST(OrvaneLinkBrowse, AFailedBrowserIsMadeAgainAfterOneSecondWhileDiscoveryIsWanted) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped during the pause" : "still discovering");
        LinkBench mac(Role::dialer);
        mac.link->discover(LinkPath::wifi);
        mac.run();
        mac.take();
        mac.net->lastBrowser()->deliverState({net::State::Kind::failed, errc(ECONNREFUSED)});
        mac.run();
        EXPECT_EQ(mac.takeLines(),
                  (std::vector<std::string>{"browser failed(Connection refused)", "browser cancelled"}));
        if (stopFirst) {
            mac.link->stop();
            mac.run();
        }
        mac.advance(999ms);
        EXPECT_EQ(mac.net->browsers().size(), 1u);
        mac.advance(1ms);
        if (stopFirst) {
            EXPECT_EQ(mac.takeLines(), std::vector<std::string>{});
            EXPECT_EQ(mac.net->browsers().size(), 1u);
        } else {
            EXPECT_EQ(mac.takeLines(),
                      (std::vector<std::string>{"browser died — re-browsing", "discovering _orvane._tcp…"}));
            ASSERT_EQ(mac.net->browsers().size(), 2u);
            EXPECT_EQ(mac.net->lastBrowser()->parameters(), linkParameters(LinkPath::wifi));
        }
    }
}

}  // namespace
}  // namespace orvane::link

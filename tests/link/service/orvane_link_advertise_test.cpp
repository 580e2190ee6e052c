#include "link/service/orvane_link.hpp"

#include "orvane_link_testing.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using namespace testing;

TEST(OrvaneLinkAdvertise, AListenerIsAdvertisedAndItsStatesAreLogged) {
    LinkBench phone(Role::listener);
    phone.link->advertise("Studio Phone");
    phone.run();
    const auto listener = phone.net->lastListener();
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->serviceName(), "Studio Phone");
    EXPECT_EQ(listener->serviceType(), "_orvane._tcp");
    EXPECT_EQ(listener->parameters(), linkParameters(LinkPath::auto_));
    EXPECT_TRUE(listener->lifecycle().started());
    EXPECT_EQ(phone.takeLines(), std::vector<std::string>{"advertising as \"Studio Phone\""});

    struct Case {
        net::State state;
        std::optional<std::uint16_t> port;
        std::string line;
    };
    for (const auto& [state, port, line] : std::vector<Case>{
             {{net::State::Kind::setup, {}}, 52000, "listener setup"},
             {{net::State::Kind::waiting, errc(ECONNREFUSED)}, 52000, "listener waiting(Connection refused)"},
             {{net::State::Kind::ready, {}}, 52000, "listener ready on port 52000"},
             {{net::State::Kind::ready, {}}, std::nullopt, "listener ready"},
         }) {
        listener->setPort(port);
        listener->deliverState(state);
        phone.run();
        EXPECT_EQ(phone.takeLines(), std::vector<std::string>{line});
    }
}

TEST(OrvaneLinkAdvertise, AFailedListenerIsMadeAgainAfterOneSecondWhileAdvertisingIsWanted) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped during the pause" : "still advertising");
        LinkBench phone(Role::listener);
        phone.link->advertise("Phone");
        phone.run();
        const auto failed = phone.net->lastListener();
        failed->deliverState({net::State::Kind::failed, errc(EADDRINUSE)});
        phone.run();
        EXPECT_EQ(phone.takeLines(), (std::vector<std::string>{"advertising as \"Phone\"",
                                                               "listener failed(Address already in use)",
                                                               "listener cancelled"}));
        EXPECT_TRUE(failed->lifecycle().cancelled());
        if (stopFirst) {
            phone.link->stop();
            phone.run();
        }
        phone.advance(999ms);
        EXPECT_EQ(phone.net->listeners().size(), 1u);
        phone.advance(1ms);
        if (stopFirst) {
            EXPECT_EQ(phone.takeLines(), std::vector<std::string>{});
            EXPECT_EQ(phone.net->listeners().size(), 1u);
        } else {
            EXPECT_EQ(phone.takeLines(),
                      (std::vector<std::string>{"listener died — re-advertising", "advertising as \"Phone\""}));
            ASSERT_EQ(phone.net->listeners().size(), 2u);
            EXPECT_EQ(phone.net->lastListener()->serviceName(), "Phone");
        }
    }
}

TEST(OrvaneLinkAdvertise, AListenerThatCannotBeMadeIsNotRetriedUntilAsked) {
    LinkBench phone(Role::listener);
    phone.net->failNextListener(errc(EMFILE));
    phone.link->advertise("Phone");
    phone.advance(10s);
    EXPECT_EQ(phone.takeLines(), std::vector<std::string>{"listener failed: Too many open files"});
    EXPECT_TRUE(phone.net->listeners().empty());

    phone.link->refreshAdvertising();
    phone.run();
    EXPECT_EQ(phone.takeLines(), std::vector<std::string>{"advertising as \"Phone\""});
    EXPECT_EQ(phone.net->listeners().size(), 1u);
}

TEST(OrvaneLinkAdvertise, RefreshReplacesOnlyAListenerThatIsNotReady) {
    struct Case {
        const char* name;
        bool advertise;
        bool stop;
        std::optional<net::State::Kind> listenerState;
        bool replaced;
    };
    for (const auto& c : std::vector<Case>{
             {"never advertised", false, false, std::nullopt, false},
             {"stopped", true, true, std::nullopt, false},
             {"ready", true, false, net::State::Kind::ready, false},
             {"waiting", true, false, net::State::Kind::waiting, true},
         }) {
        SCOPED_TRACE(c.name);
        LinkBench phone(Role::listener);
        std::shared_ptr<FakeConnection> inbound;
        if (c.advertise) {
            phone.link->advertise("Phone");
            phone.run();
            inbound = phone.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
            if (c.listenerState) phone.net->lastListener()->deliverState({*c.listenerState, {}});
        }
        if (c.stop) phone.link->stop();
        phone.run();
        const auto before = phone.net->listeners().size();
        phone.take();

        phone.link->refreshAdvertising();
        phone.run();
        EXPECT_EQ(phone.net->listeners().size(), before + (c.replaced ? 1 : 0));
        if (c.replaced) {
            const auto old = phone.net->listeners().front();
            EXPECT_EQ(old->lifecycle().stateHandlerAtCancel, false);
            EXPECT_EQ(phone.takeLines(), std::vector<std::string>{"advertising as \"Phone\""});
            EXPECT_FALSE(inbound->lifecycle().cancelled());  // the peers stay
        } else {
            EXPECT_EQ(phone.take(), std::vector<LinkEvent>{});
        }
    }
}

TEST(OrvaneLinkAdvertise, AdvertisingAgainClosesEveryPeerWithoutEvents) {
    LinkBench phone(Role::listener);
    phone.link->advertise("Phone");
    phone.run();
    dialInto(phone);
    phone.take();

    phone.link->advertise("Phone 2");
    phone.run();
    EXPECT_EQ(phone.take(), stateEvents({"advertising as \"Phone 2\""}));
    EXPECT_EQ(phone.connection(0)->lifecycle().stateHandlerAtCancel, false);
    EXPECT_EQ(phone.net->listeners().front()->lifecycle().stateHandlerAtCancel, false);
    EXPECT_EQ(phone.net->lastListener()->serviceName(), "Phone 2");
}

TEST(OrvaneLinkAdvertise, TheFourthInboundConnectionIsRefusedAndTheOthersKept) {
    LinkBench phone(Role::listener);
    phone.link->advertise("Phone");
    phone.run();
    phone.take();
    std::vector<std::shared_ptr<FakeConnection>> inbound;
    for (std::uint16_t port = 50001; port <= 50004; ++port)
        inbound.push_back(phone.net->lastListener()->deliverInbound({"10.0.0.1", port}));
    phone.run();
    EXPECT_EQ(phone.takeLines(), (std::vector<std::string>{
                                     "inbound connection from 10.0.0.1:50001",
                                     "inbound connection from 10.0.0.1:50002",
                                     "inbound connection from 10.0.0.1:50003",
                                     "inbound connection from 10.0.0.1:50004",
                                     "refusing — 3 peers already linked",
                                 }));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(inbound[i]->lifecycle().started());
        EXPECT_FALSE(inbound[i]->lifecycle().cancelled());
        // The receive loop runs: it asks for a frame header first.
        EXPECT_EQ(inbound[i]->receivesAsked(), (std::vector<FakeConnection::ReceiveRequest>{{1, 5}}));
    }
    EXPECT_FALSE(inbound[3]->lifecycle().started());
    EXPECT_TRUE(inbound[3]->lifecycle().cancelled());

    // The peers are named by their remote endpoint.
    inbound[0]->becomeReady();
    phone.run();
    const auto events = withoutLines(phone.take());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get<LinkEvent::PeerConnected>()->name, "10.0.0.1:50001");
}

TEST(OrvaneLinkAdvertise, AnInboundConnectionThatNeverBecomesReadyIsDroppedSilentlyAfterFiveSeconds) {
    LinkBench phone(Role::listener);
    phone.link->advertise("Phone");
    phone.run();
    const auto inbound = phone.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
    phone.run();
    phone.take();
    phone.advance(4999ms);
    EXPECT_FALSE(inbound->lifecycle().cancelled());
    phone.advance(1ms);
    EXPECT_EQ(phone.take(), stateEvents({"inbound peer#1 never became ready — dropping it"}));
    EXPECT_EQ(inbound->lifecycle().stateHandlerAtCancel, false);
}

}  // namespace
}  // namespace orvane::link

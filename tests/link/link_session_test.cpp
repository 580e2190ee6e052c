#include "link/link_session.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using State = LinkSession::State;
using Event = LinkSession::Event;

const LinkPeerIdentity peerA{Bytes(32, 0xA), "Pixel"};
const LinkPeerIdentity peerB{Bytes(32, 0xB), "Galaxy"};

LinkSession sessionIn(State state) {
    LinkSession session;
    session.state = std::move(state);
    return session;
}

TEST(LinkSession, StartsHandshakingWithNothingPendingAndNoStreaming) {
    LinkSession session;
    EXPECT_EQ(session.state, State::handshaking());
    EXPECT_FALSE(session.mayStream());
    EXPECT_EQ(session.pendingApproval(), std::nullopt);
}

TEST(LinkSession, EveryStateAndEvent) {
    struct Case { const char* what; State before; Event event; State after; };
    const Case cases[] = {
        {"handshaking, trusted hello", State::handshaking(), Event::helloFromTrustedPeer(peerB), State::established()},
        {"handshaking, unknown hello", State::handshaking(), Event::helloFromUnknownPeer(peerB), State::awaitingApproval(peerB)},
        {"handshaking, approved", State::handshaking(), Event::userApproved(), State::handshaking()},
        {"handshaking, denied", State::handshaking(), Event::userDenied(), State::handshaking()},
        {"handshaking, failed", State::handshaking(), Event::handshakeFailed(), State::denied()},

        {"awaiting, trusted hello", State::awaitingApproval(peerA), Event::helloFromTrustedPeer(peerB), State::awaitingApproval(peerA)},
        {"awaiting, unknown hello", State::awaitingApproval(peerA), Event::helloFromUnknownPeer(peerB), State::awaitingApproval(peerA)},
        {"awaiting, approved", State::awaitingApproval(peerA), Event::userApproved(), State::established()},
        {"awaiting, denied", State::awaitingApproval(peerA), Event::userDenied(), State::denied()},
        {"awaiting, failed", State::awaitingApproval(peerA), Event::handshakeFailed(), State::denied()},

        {"established, trusted hello", State::established(), Event::helloFromTrustedPeer(peerB), State::established()},
        {"established, unknown hello", State::established(), Event::helloFromUnknownPeer(peerB), State::established()},
        {"established, approved", State::established(), Event::userApproved(), State::established()},
        {"established, denied", State::established(), Event::userDenied(), State::established()},
        {"established, failed", State::established(), Event::handshakeFailed(), State::denied()},

        {"denied, trusted hello", State::denied(), Event::helloFromTrustedPeer(peerB), State::denied()},
        {"denied, unknown hello", State::denied(), Event::helloFromUnknownPeer(peerB), State::denied()},
        {"denied, approved", State::denied(), Event::userApproved(), State::denied()},
        {"denied, denied", State::denied(), Event::userDenied(), State::denied()},
        {"denied, failed", State::denied(), Event::handshakeFailed(), State::denied()},
    };
    for (const auto& [what, before, event, after] : cases) {
        SCOPED_TRACE(what);
        auto session = sessionIn(before);
        EXPECT_EQ(session.handle(event), after);
        EXPECT_EQ(session.state, after);
    }
}

TEST(LinkSession, ApprovalPathExposesThePendingPeerUntilDecided) {
    LinkSession session;
    session.handle(Event::helloFromUnknownPeer(peerA));
    EXPECT_EQ(session.pendingApproval(), peerA);
    EXPECT_FALSE(session.mayStream());

    session.handle(Event::helloFromUnknownPeer(peerB));  // a second hello changes nothing
    EXPECT_EQ(session.pendingApproval(), peerA);

    session.handle(Event::userApproved());
    EXPECT_EQ(session.pendingApproval(), std::nullopt);
    EXPECT_TRUE(session.mayStream());

    session.handle(Event::handshakeFailed());
    EXPECT_EQ(session.state, State::denied());
    EXPECT_FALSE(session.mayStream());
}

TEST(LinkSession, TrustedHelloKeepsNoIdentity) {
    LinkSession session;
    session.handle(Event::helloFromTrustedPeer(peerA));
    EXPECT_EQ(session, sessionIn(State::established()));
    EXPECT_EQ(session.state.peer(), std::nullopt);
}

TEST(LinkSession, AwaitingSessionsDifferWhenTheirPeersDo) {
    const LinkPeerIdentity renamed{peerA.publicKey, "Pixel 2"};
    EXPECT_NE(sessionIn(State::awaitingApproval(peerA)), sessionIn(State::awaitingApproval(renamed)));
    EXPECT_NE(sessionIn(State::awaitingApproval(peerA)), sessionIn(State::awaitingApproval(peerB)));
    EXPECT_EQ(sessionIn(State::awaitingApproval(peerA)), sessionIn(State::awaitingApproval({peerA.publicKey, "Pixel"})));
    EXPECT_NE(Event::helloFromUnknownPeer(peerA), Event::helloFromUnknownPeer(renamed));
    EXPECT_NE(Event::helloFromUnknownPeer(peerA), Event::helloFromTrustedPeer(peerA));
}

}  // namespace
}  // namespace orvane::link

#include "link/service/orvane_link.hpp"

#include "orvane_link_testing.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using namespace testing;

std::vector<Kind> outerKinds(const FakeConnection& conn) {
    FrameDecoder decoder;
    std::vector<Kind> kinds;
    for (const auto& chunk : conn.sent())
        for (const auto& f : decoder.push(chunk).frames) kinds.push_back(f.kind);
    return kinds;
}

TEST(OrvaneLinkHandshake, TwoServicesLinkAndExchangeOnlySealedFramesAfterTheirHellos) {
    LinkBench mac(Role::dialer);
    LinkBench phone(Role::listener, "", nullptr, mac.executor);
    auto pipe = joinOverPipe(mac, phone);
    const LinkPeerID peer1(1);
    const std::string macFp = mac.identity.fingerprint();
    const std::string phonePath = "connected via unknown [mode: auto]";

    EXPECT_EQ(withoutLines(mac.take()),
              (std::vector<LinkEvent>{
                  LinkEvent::peersDiscovered({{"Phone"}}),
                  LinkEvent::peerConnected(peer1, "Phone", "connected via wlan0 (wifi) [mode: auto]"),
                  LinkEvent::peerIdentified(peer1, {phone.identity.publicKey(), "Phone"}),
                  LinkEvent::sessionEstablished(peer1, "Phone"),
              }));
    EXPECT_EQ(phone.take(), (std::vector<LinkEvent>{
                                LinkEvent::state("advertising as \"Phone\""),
                                LinkEvent::state("inbound connection from 10.0.0.1:50000"),
                                LinkEvent::state(phonePath),
                                LinkEvent::peerConnected(peer1, "10.0.0.1:50000", phonePath),
                                LinkEvent::peerIdentified(peer1, {mac.identity.publicKey(), "Mac"}),
                                LinkEvent::state("peer#1 proved its key [" + macFp + "]"),
                                LinkEvent::state("session established with \"Mac\" [" + macFp + "] on peer#1 — encrypted"),
                                LinkEvent::sessionEstablished(peer1, "Mac"),
                            }));

    mac.link->send(text(Kind::hello, "Mac"));
    phone.link->send(LinkFrame(Kind::controlState, Bytes{1, 2, 3}));
    phone.link->send(text(Kind::pong, "pong"), peer1);
    settle(*mac.executor, pipe);
    EXPECT_EQ(phone.take(), std::vector<LinkEvent>{LinkEvent::received(peer1, text(Kind::hello, "Mac"))});
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{LinkEvent::received(peer1, LinkFrame(Kind::controlState, Bytes{1, 2, 3})),
                                                  LinkEvent::received(peer1, text(Kind::pong, "pong"))}));
    EXPECT_EQ(outerKinds(*pipe.a), (std::vector<Kind>{Kind::handshake, Kind::sealed, Kind::sealed}));
    EXPECT_EQ(outerKinds(*pipe.b), (std::vector<Kind>{Kind::handshake, Kind::sealed, Kind::sealed, Kind::sealed}));
}

TEST(OrvaneLinkHandshake, AnUnknownDialerWaitsForApprovalWithItsFramesHeldThenTheKeyIsTrusted) {
    LinkBench mac(Role::dialer);
    const auto trust = memoryTrustStore();
    LinkBench phone(Role::listener, "", trust, mac.executor);
    auto pipe = joinOverPipe(mac, phone);
    const LinkPeerID peer1(1);
    const LinkPeerIdentity macPeer{mac.identity.publicKey(), "Mac"};
    const std::string fp = mac.identity.fingerprint();
    const auto atPhone = phone.take();
    EXPECT_EQ(std::vector<LinkEvent>(atPhone.end() - 4, atPhone.end()),
              (std::vector<LinkEvent>{
                  LinkEvent::peerIdentified(peer1, macPeer),
                  LinkEvent::state("peer#1 proved its key [" + fp + "]"),
                  LinkEvent::state("awaiting approval for \"Mac\" [" + fp + "] on peer#1"),
                  LinkEvent::approvalRequired(peer1, macPeer),
              }));
    // The dialer keeps no store: for it the session stands.
    EXPECT_EQ(withoutLines(mac.take()).back(), LinkEvent::sessionEstablished(peer1, "Phone"));

    for (int i = 1; i <= 20; ++i) {
        mac.link->send(text(Kind::controlCommand, "c" + std::to_string(i)));
        if (i == 10) mac.link->send(LinkFrame(Kind::videoFrame, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    settle(*mac.executor, pipe);
    EXPECT_EQ(phone.take(), stateEvents({"holding frames from an unapproved peer (peer#1)"}));

    phone.link->approvePendingPeer(peer1);
    phone.run();
    std::vector<LinkEvent> expected = {
        LinkEvent::state("session established with \"Mac\" [" + fp + "] on peer#1 — encrypted"),
        LinkEvent::sessionEstablished(peer1, "Mac"),
    };
    for (int i = 5; i <= 20; ++i) expected.push_back(LinkEvent::received(peer1, text(Kind::controlCommand, "c" + std::to_string(i))));
    EXPECT_EQ(phone.take(), expected);
    EXPECT_TRUE(trust->isTrusted(mac.identity.publicKey()));
    // Approving or denying a peer that no longer waits changes nothing.
    phone.link->approvePendingPeer(peer1);
    phone.link->denyPendingPeer(peer1);
    phone.link->denyPendingPeer(LinkPeerID(99));
    phone.run();
    EXPECT_EQ(phone.take(), std::vector<LinkEvent>{});

    // The next connection with the same key links at once.
    mac.link->stop();
    settle(*mac.executor, pipe);
    EXPECT_EQ(withoutLines(phone.take()), std::vector<LinkEvent>{LinkEvent::peerDisconnected(peer1, "closed by peer")});
    auto again = joinOverPipe(mac, phone);
    const auto relinked = withoutLines(phone.take());
    ASSERT_FALSE(relinked.empty());
    EXPECT_EQ(relinked.back(), LinkEvent::sessionEstablished(LinkPeerID(2), "Mac"));

    // Forgetting empties the store and leaves the open session alone.
    phone.link->forgetAllPeers();
    phone.run();
    EXPECT_FALSE(trust->hasAny());
    EXPECT_EQ(phone.take(), std::vector<LinkEvent>{});
}

// Past 4 MiB of held payload a pending peer's frames are dropped with one
// notice, and its session goes on: approved, it gets the frames that fit.
TEST(OrvaneLinkHandshake, HeldFramesPastTheirByteBoundAreDroppedWithoutHarmingTheSession) {
    LinkBench mac(Role::dialer);
    LinkBench phone(Role::listener, "", memoryTrustStore(), mac.executor);
    auto pipe = joinOverPipe(mac, phone);
    const LinkPeerID peer1(1);
    const auto big = [](char tag) { return text(Kind::controlCommand, std::string(1024 * 1024, tag)); };
    for (const char tag : {'a', 'b', 'c', 'd', 'e', 'f'}) mac.link->send(big(tag));
    settle(*mac.executor, pipe);
    EXPECT_EQ(phone.logged(oslog::Level::notice),
              std::vector<std::string>{"dropping frames from an unapproved peer (peer#1) — 4 MiB held already, 1 dropped so far"});
    phone.take();

    phone.link->approvePendingPeer(peer1);
    mac.link->send(text(Kind::ping, "after"));
    settle(*mac.executor, pipe);
    std::vector<LinkEvent> expected = {LinkEvent::sessionEstablished(peer1, "Mac")};
    for (const char tag : {'a', 'b', 'c', 'd'}) expected.push_back(LinkEvent::received(peer1, big(tag)));
    expected.push_back(LinkEvent::received(peer1, text(Kind::ping, "after")));
    EXPECT_EQ(withoutLines(phone.take()), expected);
}

// Frames that arrive while the key confirmation is still outstanding are held,
// and handed on in order when the session is established without anyone's
// approval (no trust store, or a trusted key).
TEST(OrvaneLinkHandshake, FramesHeldBeforeAnAutomaticEstablishmentAreDeliveredInOrder) {
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "a trusted key" : "no trust store");
        const LinkIdentity phoneIdentity;
        const auto trust = trusted ? memoryTrustStore() : nullptr;
        if (trust) trust->trust({phoneIdentity.publicKey(), "Phone"});
        LinkBench mac(Role::dialer, "", trust);
        mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
        auto conn = mac.net->lastConnection();
        RemoteEnd phone(Role::listener, conn, "Phone", phoneIdentity);
        conn->becomeReady({wlan0});
        mac.run();
        auto outcome = phone.receiveHello(phone.takeSent().at(0));
        auto* derived = outcome.derived();
        ASSERT_TRUE(derived && derived->replyHello);
        phone.send(LinkFrame(Kind::handshake, *derived->replyHello));
        phone.sendSealed(text(Kind::controlState, "first"));
        phone.sendSealed(LinkFrame(Kind::videoFrame, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}));  // never held
        phone.sendSealed(text(Kind::pong, "second"));
        mac.run();
        mac.take();
        phone.sendSealed(derived->confirm);
        mac.run();
        const auto events = withoutLines(mac.take());
        const LinkPeerID peer1(1);
        EXPECT_EQ(events, (std::vector<LinkEvent>{
                              LinkEvent::sessionEstablished(peer1, "Phone"),
                              LinkEvent::received(peer1, text(Kind::controlState, "first")),
                              LinkEvent::received(peer1, text(Kind::pong, "second")),
                          }));
    }
}

TEST(OrvaneLinkHandshake, ADialerWithATrustStoreAsksForApprovalOfAnUnknownPhone) {
    for (const bool approve : {true, false}) {
        SCOPED_TRACE(approve ? "approved" : "denied");
        const auto trust = memoryTrustStore();
        LinkBench mac(Role::dialer, "", trust);
        LinkBench phone(Role::listener, "", nullptr, mac.executor);
        auto pipe = joinOverPipe(mac, phone);
        const LinkPeerID peer1(1);
        const LinkPeerIdentity phonePeer{phone.identity.publicKey(), "Phone"};
        const std::string fp = phone.identity.fingerprint();
        const auto events = mac.take();
        EXPECT_EQ(std::vector<LinkEvent>(events.end() - 2, events.end()),
                  (std::vector<LinkEvent>{LinkEvent::state("awaiting approval for \"Phone\" [" + fp + "] on peer#1"),
                                          LinkEvent::approvalRequired(peer1, phonePeer)}));
        phone.take();
        const auto sentBefore = pipe.a->sent().size();

        if (approve) {
            mac.link->approvePendingPeer(peer1);
            settle(*mac.executor, pipe);
            EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                                      LinkEvent::state("session established with \"Phone\" [" + fp + "] on peer#1 — encrypted"),
                                      LinkEvent::sessionEstablished(peer1, "Phone"),
                                  }));
            EXPECT_TRUE(trust->isTrusted(phone.identity.publicKey()));
        } else {
            mac.link->denyPendingPeer(peer1);
            settle(*mac.executor, pipe);
            EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{LinkEvent::state("peer#1 denied by the user"),
                                                          LinkEvent::peerDisconnected(peer1, "denied")}));
            EXPECT_EQ(pipe.a->sent().size(), sentBefore);  // nothing is said to the phone
            // The connection is closed (quietly: its handler went first), which the phone sees.
            EXPECT_TRUE(pipe.a->lifecycle().cancelled());
            EXPECT_EQ(pipe.a->lifecycle().stateHandlerAtCancel, false);
            EXPECT_EQ(withoutLines(phone.take()),
                      std::vector<LinkEvent>{LinkEvent::peerDisconnected(peer1, "closed by peer")});
            EXPECT_FALSE(trust->hasAny());
            mac.advance(30s);  // and the machine is not told: no redial
            EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
            EXPECT_EQ(mac.net->connections().size(), 1u);
        }
    }
}

TEST(OrvaneLinkHandshake, ASecondHelloClosesThePeerWithoutARedial) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    auto phone = linkPhone(mac);
    mac.take();
    phone.send(phone.hello());
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{LinkEvent::state("second hello refused on peer#1"),
                                                  LinkEvent::peerDisconnected(LinkPeerID(1), "second hello")}));
    EXPECT_EQ(mac.connection(0)->lifecycle().stateHandlerAtCancel, false);
    mac.advance(30s);
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
    EXPECT_EQ(mac.net->connections().size(), 1u);
}

TEST(OrvaneLinkHandshake, AWrongKeyConfirmationClosesThePeerAndARepeatedRightOneIsIgnored) {
    LinkBench mac(Role::dialer);
    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    auto conn = mac.connection(0);
    RemoteEnd phone(Role::listener, conn, "Phone");
    conn->becomeReady({wlan0});
    mac.run();
    auto outcome = phone.receiveHello(phone.takeSent().at(0));
    auto* derived = outcome.derived();
    ASSERT_TRUE(derived);
    mac.take();
    phone.send(LinkFrame(Kind::handshake, *derived->replyHello));
    Bytes wrong = derived->confirm.payload;
    wrong[5] ^= 0x01;
    phone.sendSealed(LinkFrame(Kind::keyConfirm, wrong));
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::peerIdentified(LinkPeerID(1), phone.peer()),
                              LinkEvent::state("handshake failed on peer#1: key confirmation refused — it does not "
                                               "match, or the slot was refused"),
                              LinkEvent::peerDisconnected(LinkPeerID(1), "key confirmation refused"),
                              LinkEvent::state("reconnecting in 0.5 seconds…"),
                          }));

    mac.advance(500ms);
    auto linked = linkPhone(mac);
    mac.take();
    linked.sendSealed(LinkFrame(Kind::keyConfirm, linked.handshake.secrets->ourConfirm));
    mac.run();
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
}

TEST(OrvaneLinkHandshake, AHelloTheDialerCannotUseFailsTheHandshake) {
    struct Case {
        const char* name;
        std::function<LinkFrame(RemoteEnd&)> hello;
        std::vector<std::string> lines;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{
             {"version 1", [](RemoteEnd& p) { return p.hello(1); },
              {"the phone runs an older Orvane, update it", "handshake failed on peer#1: the phone runs an older Orvane"},
              "the phone runs an older Orvane"},
             {"malformed", [](RemoteEnd&) { return LinkFrame(Kind::handshake, Bytes{2, 0, 0}); },
              {"handshake failed on peer#1: malformed handshake"}, "malformed handshake"},
         }) {
        SCOPED_TRACE(c.name);
        LinkBench mac(Role::dialer);
        mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
        RemoteEnd phone(Role::listener, mac.connection(0), "Phone");
        phone.connection->becomeReady();
        mac.run();
        mac.take();
        phone.send(c.hello(phone));
        mac.run();
        auto expected = c.lines;
        expected.push_back("reconnecting in 0.5 seconds…");
        const auto events = mac.take();
        EXPECT_EQ(linesOf(events), expected);
        EXPECT_EQ(withoutLines(events), std::vector<LinkEvent>{LinkEvent::peerDisconnected(LinkPeerID(1), c.reason)});
    }
}

TEST(OrvaneLinkHandshake, AListenerDeclinesSealedAndClosesOnlyAfterTheDeclineWasSent) {
    struct Case {
        const char* name;
        std::uint8_t version;
        bool otherPolicy;
        std::string line;
        PairingDecline decline;
        std::string reason;
    };
    const LinkIdentity macIdentity;
    const std::string fp = macIdentity.fingerprint();
    for (const auto& c : std::vector<Case>{
             {"not the selected device", 2, true, "declining \"Mac\" [" + fp + "] — not the selected device",
              {PairingDecline::Reason::notSelected, "Studio Mac"}, "not the selected device"},
             {"version-1 dialer", 1, false,
              "older OrvaneCam on peer#1 declined — it cannot prove its key, it must update",
              {PairingDecline::Reason::updateRequired, ""}, "older OrvaneCam declined"},
         }) {
        SCOPED_TRACE(c.name);
        LinkBench phone(Role::listener);
        if (c.otherPolicy) phone.link->setPairingPolicy(LinkPairingPolicy::only("0000-0000-0000-0000"), "Studio Mac");
        phone.link->advertise("Phone");
        phone.run();
        auto conn = phone.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
        RemoteEnd mac(Role::dialer, conn, "Mac", macIdentity);
        conn->becomeReady();
        phone.run();
        phone.take();
        mac.send(mac.hello(c.version));
        phone.run();
        EXPECT_EQ(phone.take(), stateEvents({c.line}));  // no peerIdentified for a declined peer

        const auto sent = mac.takeSent();
        ASSERT_EQ(sent.size(), 2u);
        const auto reply = LinkHello::decode(sent[0].payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->protocolVersion, c.version);
        LinkCipher opener = c.version == 2 ? mac.receiveHello(sent[0]).derived()->cipher
                                           : LinkCipher(LinkSessionKeys::deriveForLegacyDecline(
                                                 Role::dialer, mac.handshake.ephemeral, reply->ephemeralKey));
        EXPECT_EQ(pairingDecline(opener.open(sent[1].payload)), c.decline);

        // The hello's completion changes nothing; the decline's closes the peer.
        EXPECT_TRUE(conn->completeSend());
        phone.run();
        EXPECT_FALSE(conn->lifecycle().cancelled());
        EXPECT_TRUE(conn->completeSend());
        phone.run();
        EXPECT_EQ(phone.take(), std::vector<LinkEvent>{LinkEvent::peerDisconnected(LinkPeerID(1), c.reason)});
        EXPECT_TRUE(conn->lifecycle().cancelled());
    }
}

TEST(OrvaneLinkHandshake, AKeyConfirmationAfterADeclineIsRefusedAndThePeerClosedOnce) {
    LinkBench phone(Role::listener);
    phone.link->setPairingPolicy(LinkPairingPolicy::only("0000-0000-0000-0000"), "Studio Mac");
    phone.link->advertise("Phone");
    phone.run();
    auto conn = phone.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
    RemoteEnd mac(Role::dialer, conn, "Mac");
    conn->becomeReady();
    phone.run();
    mac.send(mac.hello());
    phone.run();
    auto outcome = mac.receiveHello(mac.takeSent().at(0));
    ASSERT_TRUE(outcome.derived());
    phone.take();

    mac.sendSealed(outcome.derived()->confirm);  // before the decline's send completed
    phone.run();
    EXPECT_EQ(phone.take(), (std::vector<LinkEvent>{
                                LinkEvent::state("handshake failed on peer#1: key confirmation refused — it does not "
                                                 "match, or the slot was refused"),
                                LinkEvent::peerDisconnected(LinkPeerID(1), "key confirmation refused"),
                            }));
    conn->completeAllSends();
    phone.run();
    EXPECT_EQ(phone.take(), std::vector<LinkEvent>{});
}

TEST(OrvaneLinkHandshake, AKeyConfirmationWhileAwaitingApprovalIsIgnored) {
    LinkBench phone(Role::listener, "", memoryTrustStore());
    phone.link->advertise("Phone");
    phone.run();
    auto mac = dialInto(phone);
    ASSERT_EQ(withoutLines(phone.take()).back().kind(), LinkEvent::Kind::approvalRequired);
    mac.sendSealed(LinkFrame(Kind::keyConfirm, mac.handshake.secrets->ourConfirm));
    phone.run();
    EXPECT_EQ(phone.take(), std::vector<LinkEvent>{});
    phone.link->approvePendingPeer(LinkPeerID(1));
    phone.run();
    EXPECT_EQ(withoutLines(phone.take()), std::vector<LinkEvent>{LinkEvent::sessionEstablished(LinkPeerID(1), "Mac")});
}

TEST(OrvaneLinkHandshake, TheDeclinedDialerReportsTheDecline) {
    LinkBench mac(Role::dialer);
    LinkBench phone(Role::listener, "", nullptr, mac.executor);
    phone.link->setPairingPolicy(LinkPairingPolicy::only("0000-0000-0000-0000"), "Studio Mac");
    phone.link->setPairingPolicy(LinkPairingPolicy::anyPeer(), "");
    phone.link->setPairingPolicy(LinkPairingPolicy::only("0000-0000-0000-0000"), "Studio Mac");
    phone.run();
    EXPECT_EQ(phone.takeLines(), (std::vector<std::string>{"pairing policy → only [0000-0000-0000-0000]",
                                                           "pairing policy → any device",
                                                           "pairing policy → only [0000-0000-0000-0000]"}));
    auto pipe = joinOverPipe(mac, phone);
    const auto events = withoutLines(mac.take());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<LinkEvent>(events.end() - 2, events.end()),
              (std::vector<LinkEvent>{
                  LinkEvent::pairingDeclined({PairingDecline::Reason::notSelected, "Studio Mac"}),
                  LinkEvent::peerDisconnected(LinkPeerID(1), "closed by peer"),
              }));
    EXPECT_EQ(withoutLines(phone.take()).back(), LinkEvent::peerDisconnected(LinkPeerID(1), "not the selected device"));
}

}  // namespace
}  // namespace orvane::link

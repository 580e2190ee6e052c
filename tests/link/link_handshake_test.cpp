#include "link/link_handshake.hpp"

#include "link_crypto_testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::link {
namespace {

using namespace orvane::link::testing;
using Role = LinkSessionKeys::Role;
using Outcome = LinkHandshake::HelloOutcome;
using OutcomeKind = Outcome::Kind;

// A hello from a peer with fixed keys, of any version; its ephemeral key can
// be made one that every agreement refuses (the low-order point u = 0).
Bytes peerHello(std::uint8_t version, std::string name, bool unusableEphemeral = false) {
    LinkHello hello{fixedKey(0x71).publicKey().rawRepresentation(), fixedKey(0x72).publicKey().rawRepresentation(),
                    std::move(name), version};
    if (unusableEphemeral) hello.ephemeralKey.fill(0);
    return hello.encoded();
}

TEST(LinkHandshake, StartsWithAFreshEphemeralAndNothingExchanged) {
    const LinkIdentity identity;
    const LinkHandshake a(Role::dialer, identity);
    const LinkHandshake b(Role::dialer, identity);
    EXPECT_NE(a.ephemeral, b.ephemeral);
    EXPECT_NE(a.ephemeral, identity.privateKey);
    EXPECT_FALSE(a.sentHello || a.claimedPeer || a.secrets || a.isPeerProven || a.hasReceivedHello());

    LinkHandshake c = a;
    const Bytes hello = c.makeHello("Studio Mac");
    EXPECT_EQ(c.sentHello, hello);
    const auto decoded = LinkHello::decode(hello);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (LinkHello{c.identity.privateKey.publicKey().rawRepresentation(),
                                   c.ephemeral.publicKey().rawRepresentation(), "Studio Mac", 2}));
    const Bytes legacy = c.makeHello("Studio Mac", 1);
    EXPECT_EQ(c.sentHello, legacy);
    EXPECT_EQ(legacy.front(), 1);
}

// Every row of the outcome table, from a fresh handshake each time.
TEST(LinkHandshake, OutcomeForEveryVersionRoleAndSentHello) {
    struct Row {
        const char* what;
        Role role;
        bool hasSentHello;
        Bytes received;
        OutcomeKind expected;
        std::optional<std::uint8_t> replyVersion;  // of the outcome's reply hello
        std::optional<std::uint8_t> sentAfter;     // version of sentHello afterwards
        bool claims = true;                        // claimedPeer set afterwards
    };
    Bytes undecodable = peerHello(2, "");
    undecodable.pop_back();
    const auto v1 = peerHello(1, "Old");
    const auto v1Unusable = peerHello(1, "Old", true);
    const auto v2 = peerHello(2, "Peer");
    const auto v2Unusable = peerHello(2, "Peer", true);
    using K = OutcomeKind;
    const std::vector<Row> rows = {
        {"v1 at a dialer without hello", Role::dialer, false, v1, K::olderPhone, {}, {}},
        {"v1 at a dialer after its hello", Role::dialer, true, v1, K::olderPhone, {}, 2},
        {"v1 at a listener", Role::listener, false, v1, K::legacyPeer, 1, 1},
        {"v1 at a listener after its v2 hello", Role::listener, true, v1, K::legacyPeer, 1, 1},
        {"v1 with an unusable ephemeral", Role::listener, false, v1Unusable, K::malformed, {}, 1},
        {"v2 at a dialer without hello", Role::dialer, false, v2, K::malformed, {}, {}},
        {"v2 at a dialer after its hello", Role::dialer, true, v2, K::derived, {}, 2},
        {"v2 with an unusable ephemeral at a dialer", Role::dialer, true, v2Unusable, K::malformed, {}, 2},
        {"v2 at a listener after its hello", Role::listener, true, v2, K::derived, {}, 2},
        {"v2 at a listener without hello", Role::listener, false, v2, K::derived, 2, 2},
        {"v2 with an unusable ephemeral at a listener", Role::listener, false, v2Unusable, K::malformed, {}, 2},
        {"66 bytes at a dialer", Role::dialer, true, undecodable, K::malformed, {}, 2, false},
        {"66 bytes at a listener", Role::listener, false, undecodable, K::malformed, {}, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LinkHandshake handshake(row.role, LinkIdentity());
        if (row.hasSentHello) handshake.makeHello("Mine");
        const auto sentBefore = handshake.sentHello;

        auto outcome = handshake.receiveHello(row.received, "Mine");
        ASSERT_EQ(outcome.kind(), row.expected);
        EXPECT_EQ(handshake.hasReceivedHello(), row.claims);
        if (row.claims) {
            EXPECT_EQ(handshake.claimedPeer, LinkHello::decode(row.received)->peer());
        }
        EXPECT_EQ(handshake.secrets.has_value(), row.expected == K::derived);
        EXPECT_FALSE(handshake.isPeerProven);

        ASSERT_EQ(handshake.sentHello.has_value(), row.sentAfter.has_value());
        if (handshake.sentHello) {
            const auto sent = LinkHello::decode(*handshake.sentHello);
            ASSERT_TRUE(sent);
            EXPECT_EQ(sent->protocolVersion, *row.sentAfter);
            EXPECT_EQ(sent->name, "Mine");
            EXPECT_EQ(Bytes(sent->longTermKey.begin(), sent->longTermKey.end()), handshake.identity.publicKey());
            EXPECT_EQ(sent->ephemeralKey, handshake.ephemeral.publicKey().rawRepresentation());
        }
        std::optional<Bytes> reply;
        if (auto* d = outcome.derived()) reply = d->replyHello;
        if (auto* l = outcome.legacyPeer()) reply = l->replyHello;
        ASSERT_EQ(reply.has_value(), row.replyVersion.has_value());
        if (reply) {
            EXPECT_EQ(handshake.sentHello, reply);
        } else if (row.sentAfter == 2 && sentBefore) {
            EXPECT_EQ(handshake.sentHello, sentBefore);
        }
    }
}

// A dialer and a listener driven against each other, as the service drives them.
class DrivenPair : public ::testing::Test {
protected:
    LinkIdentity macIdentity;
    LinkIdentity phoneIdentity;
    LinkHandshake dialer{Role::dialer, macIdentity};
    LinkHandshake listener{Role::listener, phoneIdentity};
};

TEST_F(DrivenPair, EndsWithCrossedKeysAndMutuallyAcceptedConfirmations) {
    const Bytes dialerHello = dialer.makeHello("Studio Mac");
    auto atListener = listener.receiveHello(dialerHello, "Ana's Phone");
    ASSERT_EQ(atListener.kind(), OutcomeKind::derived);
    auto& phone = *atListener.derived();
    ASSERT_TRUE(phone.replyHello);
    auto atDialer = dialer.receiveHello(*phone.replyHello, "Studio Mac");
    ASSERT_EQ(atDialer.kind(), OutcomeKind::derived);
    auto& mac = *atDialer.derived();
    EXPECT_FALSE(mac.replyHello);

    EXPECT_EQ(phone.peer, (LinkPeerIdentity{macIdentity.publicKey(), "Studio Mac"}));
    EXPECT_EQ(mac.peer, (LinkPeerIdentity{phoneIdentity.publicKey(), "Ana's Phone"}));
    EXPECT_EQ(dialer.claimedPeer, mac.peer);
    EXPECT_EQ(listener.claimedPeer, phone.peer);

    EXPECT_EQ(mac.cipher.keys().send, phone.cipher.keys().receive);
    EXPECT_EQ(mac.cipher.keys().receive, phone.cipher.keys().send);
    EXPECT_EQ(mac.cipher, LinkCipher(dialer.secrets->keys));

    EXPECT_EQ(mac.confirm, LinkFrame(LinkFrame::Kind::keyConfirm, dialer.secrets->ourConfirm));
    EXPECT_EQ(phone.confirm.kind, LinkFrame::Kind::keyConfirm);
    EXPECT_EQ(phone.confirm.payload.size(), 32u);
    // Each confirmation travels sealed and passes the other side's check.
    const LinkFrame phoneGot = phone.cipher.open(mac.cipher.seal(mac.confirm));
    const LinkFrame macGot = mac.cipher.open(phone.cipher.seal(phone.confirm));
    EXPECT_TRUE(listener.secrets->isPeerConfirm(phoneGot.payload));
    EXPECT_TRUE(dialer.secrets->isPeerConfirm(macGot.payload));
    EXPECT_FALSE(dialer.secrets->isPeerConfirm(mac.confirm.payload));
}

TEST_F(DrivenPair, AListenerAskedTwiceAnswersOnceAndDerivesTheSameSecrets) {
    const Bytes dialerHello = dialer.makeHello("Studio Mac");
    const auto first = listener.receiveHello(dialerHello, "Phone");
    ASSERT_TRUE(first.derived() && first.derived()->replyHello);
    const auto secrets = listener.secrets;
    const auto again = listener.receiveHello(dialerHello, "Phone");
    ASSERT_TRUE(again.derived());
    EXPECT_FALSE(again.derived()->replyHello);
    EXPECT_EQ(listener.secrets, secrets);
    EXPECT_EQ(listener.sentHello, first.derived()->replyHello);
}

TEST_F(DrivenPair, AHelloClaimingAnotherLongTermKeyFailsTheConfirmation) {
    // The dialer announces the phone's own long-term key as its identity without
    // holding its private half: both ends derive, but their secrets disagree.
    Bytes forged = dialer.makeHello("Studio Mac");
    const Bytes claimed = phoneIdentity.publicKey();
    std::copy(claimed.begin(), claimed.end(), forged.begin() + 1);
    dialer.sentHello = forged;

    const auto atListener = listener.receiveHello(forged, "Phone");
    ASSERT_TRUE(atListener.derived());
    const auto atDialer = dialer.receiveHello(*atListener.derived()->replyHello, "Studio Mac");
    ASSERT_TRUE(atDialer.derived());
    EXPECT_FALSE(listener.secrets->isPeerConfirm(dialer.secrets->ourConfirm));
    EXPECT_FALSE(dialer.secrets->isPeerConfirm(listener.secrets->ourConfirm));
    EXPECT_NE(dialer.secrets->keys.send, listener.secrets->keys.receive);
}

TEST_F(DrivenPair, ALegacyDialerIsAnsweredUnderTheVersionOneSchedule) {
    // An old dialer: its hello announces version 1 and its ephemeral key.
    const auto oldEphemeral = fixedKey(0x33);
    const Bytes oldHello = LinkHello{macIdentity.privateKey.publicKey().rawRepresentation(),
                                     oldEphemeral.publicKey().rawRepresentation(), "Old Mac", 1}
                               .encoded();
    listener.makeHello("Phone");  // a version-2 hello already made is replaced
    auto outcome = listener.receiveHello(oldHello, "Phone");
    ASSERT_EQ(outcome.kind(), OutcomeKind::legacyPeer);
    auto& legacy = *outcome.legacyPeer();
    EXPECT_EQ(listener.sentHello, legacy.replyHello);
    EXPECT_EQ(legacy.replyHello.front(), 1);
    EXPECT_FALSE(listener.secrets);

    const auto replyEphemeral = LinkHello::decode(legacy.replyHello)->ephemeralKey;
    LinkCipher oldMac(LinkSessionKeys::deriveForLegacyDecline(Role::dialer, oldEphemeral, replyEphemeral));
    const LinkFrame decline(LinkFrame::Kind::pairingDeclined, Bytes{2, 0, 0});
    EXPECT_EQ(oldMac.open(legacy.declineCipher.seal(decline)), decline);
}

TEST_F(DrivenPair, AVersionOneListenerAtTheDialerIsAnOlderPhone) {
    dialer.makeHello("Studio Mac");
    const auto sent = dialer.sentHello;
    EXPECT_EQ(dialer.receiveHello(peerHello(1, "Old Phone"), "Studio Mac").kind(), OutcomeKind::olderPhone);
    EXPECT_EQ(dialer.claimedPeer->name, "Old Phone");
    EXPECT_EQ(dialer.sentHello, sent);
    EXPECT_FALSE(dialer.secrets);
}

}  // namespace
}  // namespace orvane::link

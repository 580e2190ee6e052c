#include "link/link_peer_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <unordered_set>

namespace orvane::link {
namespace {

using Kind = LinkFrame::Kind;
using StateKind = LinkSession::State::Kind;
using Event = LinkSession::Event;
using Role = LinkSessionKeys::Role;

// The table only stores connections; a shared object shows it keeps the very one given.
struct FakeConnection {
    int number;
};
using Connection = std::shared_ptr<FakeConnection>;
using Table = LinkPeerTable<Connection>;

Connection connection(int number) { return std::make_shared<FakeConnection>(FakeConnection{number}); }

LinkFrame frame(Kind kind, std::uint8_t tag) { return LinkFrame(kind, Bytes{tag}); }

StateKind sessionOf(const Table& table, LinkPeerID id) { return table[id]->session.state.kind(); }

// A dialer and a listener driven against each other: the dialer's hello to the
// listener, the listener's reply to the dialer. Each handshake ends with secrets
// and a claimed peer; the confirmations are the values each side sends.
struct HandshakePair {
    LinkIdentity dialerIdentity, listenerIdentity;
    LinkHandshake dialer{Role::dialer, dialerIdentity};
    LinkHandshake listener{Role::listener, listenerIdentity};
    Bytes dialerConfirm, listenerConfirm;

    HandshakePair() {
        const Bytes hello = dialer.makeHello("Mac");
        auto atListener = listener.receiveHello(hello, "Phone");
        auto* derivedAtListener = atListener.derived();
        EXPECT_TRUE(derivedAtListener && derivedAtListener->replyHello);
        if (!derivedAtListener || !derivedAtListener->replyHello) return;
        listenerConfirm = derivedAtListener->confirm.payload;

        auto atDialer = dialer.receiveHello(*derivedAtListener->replyHello, "Mac");
        auto* derivedAtDialer = atDialer.derived();
        EXPECT_TRUE(derivedAtDialer);
        if (!derivedAtDialer) return;
        dialerConfirm = derivedAtDialer->confirm.payload;
    }

    LinkPeerIdentity listenerPeer() const { return {listenerIdentity.publicKey(), "Phone"}; }
};

class LinkPeerTableTest : public ::testing::Test {
protected:
    // A table with one peer per entry, each brought to the given state.
    LinkPeerID admit(StateKind state) {
        auto id = table.add(connection(static_cast<int>(table.lastIssuedID() + 1)), "phone");
        EXPECT_TRUE(id);
        switch (state) {
        case StateKind::handshaking: break;
        case StateKind::established: table.applySessionEvent(Event::helloFromTrustedPeer(peer), *id); break;
        case StateKind::awaitingApproval: table.applySessionEvent(Event::helloFromUnknownPeer(peer), *id); break;
        case StateKind::denied: table.applySessionEvent(Event::handshakeFailed(), *id); break;
        }
        EXPECT_EQ(sessionOf(table, *id), state);
        return *id;
    }
    void setHandshake(LinkPeerID id, LinkHandshake handshake) {
        auto slot = table[id];
        slot->handshake = std::move(handshake);
        table.write(id, slot);
    }

    Table table{3};
    LinkPeerIdentity peer{Bytes(32, 7), "Phone"};
};

TEST(LinkPeerID, TextAndIdentity) {
    EXPECT_EQ(LinkPeerID(1).description(), "peer#1");
    EXPECT_EQ(fmt::format("closing {}", LinkPeerID(18446744073709551615u)), "closing peer#18446744073709551615");
    std::unordered_set<LinkPeerID> ids{LinkPeerID(1), LinkPeerID(2), LinkPeerID(1)};
    EXPECT_EQ(ids.size(), 2u);
}

TEST(LinkPeerTable, ANewSlotHoldsTheConnectionAndNothingElseYet) {
    Table table(1);
    const auto conn = connection(1);
    const auto id = table.add(conn, "iPhone");
    ASSERT_EQ(id, LinkPeerID(1));
    const auto slot = table[*id];
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->id, *id);
    EXPECT_EQ(slot->connection, conn);
    EXPECT_EQ(slot->peerName, "iPhone");
    EXPECT_FALSE(slot->isReady);
    EXPECT_EQ(slot->readyAt, std::nullopt);
    EXPECT_EQ(slot->session.state, LinkSession::State::handshaking());
    EXPECT_FALSE(slot->handshake || slot->cipher);
    EXPECT_FALSE(slot->receiveLoop || slot->watchdog || slot->livenessTask || slot->helloTimer);
    EXPECT_EQ(slot->dropLogGate, PeriodicGate(120));
    EXPECT_TRUE(table.heldFrames(*id).empty());
}

// IDs count up from 1 across removals and removeAll, whatever the capacity.
TEST(LinkPeerTable, CapacityAndIssuedIDs) {
    for (std::int64_t capacity : {1, 3}) {
        SCOPED_TRACE(capacity);
        Table table(capacity);
        std::vector<LinkPeerID> admitted;
        for (std::int64_t n = 1; n <= capacity; ++n) admitted.push_back(*table.add(connection(int(n)), "p"));
        EXPECT_EQ(table.ids(), admitted);
        EXPECT_EQ(table.add(connection(0), "refused"), std::nullopt);
        EXPECT_EQ(table.lastIssuedID(), std::uint64_t(capacity));

        ASSERT_TRUE(table.remove(admitted.front()));
        EXPECT_EQ(table.remove(admitted.front()), std::nullopt);
        const auto next = table.add(connection(10), "next");
        EXPECT_EQ(next, LinkPeerID(capacity + 1));
        EXPECT_EQ(table[admitted.front()], std::nullopt);

        table.removeAll();
        EXPECT_TRUE(table.ids().empty());
        EXPECT_EQ(table.add(connection(11), "after"), LinkPeerID(capacity + 2));
    }
}

TEST(LinkPeerTable, RemovalKeepsAdmissionOrder) {
    Table table(3);
    for (int n = 1; n <= 3; ++n) table.add(connection(n), "p" + std::to_string(n));
    const auto middle = table.remove(LinkPeerID(2));
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->connection->number, 2);
    EXPECT_EQ(middle->peerName, "p2");
    table.add(connection(4), "p4");
    EXPECT_EQ(table.ids(), (std::vector{LinkPeerID(1), LinkPeerID(3), LinkPeerID(4)}));

    std::vector<int> closed;
    for (const auto& slot : table.removeAll()) closed.push_back(slot.connection->number);
    EXPECT_EQ(closed, (std::vector{1, 3, 4}));
    EXPECT_TRUE(table.ids().empty());
    EXPECT_EQ(table[LinkPeerID(1)], std::nullopt);
    EXPECT_TRUE(table.removeAll().empty());
}

// A completion, timer or tick that comes back after its connection closed finds
// nothing; writing its copy back must not bring the slot back.
TEST_F(LinkPeerTableTest, WritesForRemovedIDsChangeNothing) {
    const auto closed = admit(StateKind::established);
    const auto open = admit(StateKind::established);
    auto late = *table[closed];
    table.remove(closed);

    late.outstandingSends = 5;
    table.write(closed, late);
    EXPECT_EQ(table[closed], std::nullopt);
    EXPECT_EQ(table.ids(), std::vector{open});
    // Not even under the ID of a slot that is still there.
    table.write(open, std::nullopt);
    ASSERT_TRUE(table[open]);

    auto current = *table[open];
    current.outstandingSends = 2;
    table.write(open, current);
    EXPECT_EQ(table[open]->outstandingSends, 2);
}

TEST_F(LinkPeerTableTest, EveryOperationOnAnIDWithoutSlotIsANoOp) {
    const auto removed = admit(StateKind::awaitingApproval);
    table.remove(removed);
    const auto live = admit(StateKind::handshaking);
    const auto before = *table[live];
    const HandshakePair pair;

    for (const auto id : {removed, LinkPeerID(99), LinkPeerID(0)}) {
        SCOPED_TRACE(id.description());
        table.markReady(id, dispatch::Clock::Instant{});
        EXPECT_EQ(table.hold(frame(Kind::ping, 1), id), LinkHoldOutcome::notHeld);
        EXPECT_TRUE(table.takeHeldFrames(id).empty());
        EXPECT_EQ(table.removeOnSecondHello(id), std::nullopt);
        EXPECT_EQ(table.verifyConfirm(pair.listenerConfirm, id), LinkConfirmOutcome::noSlot());
        EXPECT_EQ(table.applySessionEvent(Event::helloFromTrustedPeer(peer), id), std::nullopt);
        EXPECT_EQ(table.removeDenied(id), std::nullopt);
        EXPECT_TRUE(table.recipients(Kind::handshake, id).empty());
        EXPECT_EQ(table.remove(id), std::nullopt);
        EXPECT_EQ(table[id], std::nullopt);
    }
    EXPECT_EQ(table.ids(), std::vector{live});
    EXPECT_EQ(table[live]->session, before.session);
    EXPECT_FALSE(table[live]->isReady);
}

TEST_F(LinkPeerTableTest, MarkReady) {
    const auto id = admit(StateKind::handshaking);
    const auto at = dispatch::Clock::Instant{} + std::chrono::seconds(42);
    table.markReady(id, at);
    EXPECT_TRUE(table[id]->isReady);
    EXPECT_EQ(table[id]->readyAt, at);
}

// Before the session is established frames wait, the newest 16, video never;
// once it is, they are delivered at once and the waiting ones can be taken.
TEST_F(LinkPeerTableTest, HeldFramesUntilTheSessionIsEstablished) {
    const auto id = admit(StateKind::handshaking);
    std::vector<LinkFrame> sent;
    for (std::uint8_t n = 0; n < 20; ++n) {
        sent.push_back(frame(n % 2 ? Kind::controlState : Kind::videoFormat, n));
        EXPECT_EQ(table.hold(LinkFrame(sent.back()), id), n == 0 ? LinkHoldOutcome::heldFirst : LinkHoldOutcome::heldAgain);
        EXPECT_EQ(table.hold(frame(Kind::videoFrame, n), id), LinkHoldOutcome::notHeld);
    }
    const std::vector<LinkFrame> newest16(sent.end() - 16, sent.end());
    EXPECT_EQ(table.heldFrames(id), newest16);

    table.applySessionEvent(Event::helloFromUnknownPeer(peer), id);
    EXPECT_TRUE(table.takeHeldFrames(id).empty());
    EXPECT_EQ(table.heldFrames(id), newest16);
    EXPECT_EQ(table.hold(frame(Kind::ping, 99), id), LinkHoldOutcome::heldAgain);

    table.applySessionEvent(Event::userApproved(), id);
    auto expected = newest16;
    expected.erase(expected.begin());
    expected.push_back(frame(Kind::ping, 99));
    EXPECT_EQ(table.takeHeldFrames(id), expected);
    EXPECT_TRUE(table.takeHeldFrames(id).empty());

    for (Kind kind : {Kind::ping, Kind::videoFrame}) {
        EXPECT_EQ(table.hold(frame(kind, 1), id), LinkHoldOutcome::deliverNow);
    }
    EXPECT_TRUE(table.heldFrames(id).empty());
    EXPECT_TRUE(table[id]->hasReportedHeldFrames);
}

// Held payload bytes stay within 4 MiB: a frame that would pass the bound is
// dropped (with a line on the first drop and every 120th), the frames already
// held stay, and one that fits after the oldest is pushed out is kept.
TEST_F(LinkPeerTableTest, HeldFramesStayWithinTheirByteBound) {
    constexpr std::size_t MiB = 1024 * 1024;
    const auto sized = [](std::size_t size, std::uint8_t tag) { return LinkFrame(Kind::controlState, Bytes(size, tag)); };
    const auto id = admit(StateKind::awaitingApproval);
    EXPECT_EQ(table.hold(sized(3 * MiB, 1), id), LinkHoldOutcome::heldFirst);
    EXPECT_EQ(table.hold(sized(MiB, 2), id), LinkHoldOutcome::heldAgain);  // exactly 4 MiB
    EXPECT_EQ(table.hold(sized(1, 3), id), LinkHoldOutcome::overBoundReported);
    for (int n = 1; n < 120; ++n) ASSERT_EQ(table.hold(sized(n % 2 ? 5 * MiB : 1, 4), id), LinkHoldOutcome::overBound);
    EXPECT_EQ(table.hold(sized(1, 5), id), LinkHoldOutcome::overBoundReported);
    EXPECT_EQ(table.droppedHeldFrames(id), 121);
    EXPECT_EQ(table.heldFrames(id), (std::vector<LinkFrame>{sized(3 * MiB, 1), sized(MiB, 2)}));
    EXPECT_EQ(sessionOf(table, id), StateKind::awaitingApproval);

    // Sixteen frames held: the next one pushes out the oldest, whose bytes then count no more.
    const auto full = admit(StateKind::handshaking);
    EXPECT_EQ(table.hold(sized(4 * MiB - 15, 0), full), LinkHoldOutcome::heldFirst);
    for (std::uint8_t n = 1; n < 16; ++n) ASSERT_EQ(table.hold(sized(1, n), full), LinkHoldOutcome::heldAgain);
    EXPECT_EQ(table.hold(sized(MiB, 16), full), LinkHoldOutcome::heldAgain);
    ASSERT_EQ(table.heldFrames(full).size(), 16u);
    EXPECT_EQ(table.heldFrames(full).front(), sized(1, 1));
    EXPECT_EQ(table.heldFrames(full).back(), sized(MiB, 16));
    EXPECT_EQ(table.droppedHeldFrames(full), 0);
}

// Reading and writing back a slot, as every send, receive and liveness tick
// does, leaves the held payloads where they are: the frames taken at the end
// are the very buffers that were held, and removing the peer frees them.
TEST_F(LinkPeerTableTest, SlotReadsAndWritesNeverCopyHeldFrames) {
    const auto id = admit(StateKind::awaitingApproval);
    std::vector<const std::uint8_t*> buffers;
    for (std::uint8_t n = 0; n < 16; ++n) {
        LinkFrame held(Kind::controlState, Bytes(64 * 1024, n));
        buffers.push_back(held.payload.data());
        table.hold(std::move(held), id);
        for (int reads = 0; reads < 3; ++reads) {
            auto slot = table[id];
            slot->outstandingSends += 1;
            table.write(id, std::move(slot));
        }
    }
    table.applySessionEvent(Event::userApproved(), id);
    const auto taken = table.takeHeldFrames(id);
    ASSERT_EQ(taken.size(), buffers.size());
    for (std::size_t n = 0; n < taken.size(); ++n) EXPECT_EQ(taken[n].payload.data(), buffers[n]) << n;

    const auto gone = admit(StateKind::handshaking);
    table.hold(frame(Kind::ping, 1), gone);
    table.remove(gone);
    EXPECT_TRUE(table.heldFrames(gone).empty());
}

TEST_F(LinkPeerTableTest, SecondHello) {
    const HandshakePair pair;
    LinkHandshake waiting(Role::dialer, LinkIdentity());
    waiting.makeHello("Mac");

    struct Case {
        const char* name;
        StateKind state;
        std::optional<LinkHandshake> handshake;
        bool removed;
    };
    const std::vector<Case> cases{
        {"not ready yet", StateKind::handshaking, std::nullopt, false},
        {"no hello accepted yet", StateKind::handshaking, waiting, false},
        {"a hello accepted", StateKind::handshaking, pair.dialer, true},
        {"waiting for approval", StateKind::awaitingApproval, waiting, true},
        {"established", StateKind::established, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = admit(c.state);
        if (c.handshake) setHandshake(id, *c.handshake);
        const auto result = table.removeOnSecondHello(id);
        EXPECT_EQ(result.has_value(), c.removed);
        EXPECT_EQ(table[id].has_value(), !c.removed);
        if (result) {
            EXPECT_EQ(result->id, id);
        }
        table.remove(id);
    }
}

// The dialer's slot checks the listener's confirmation, as the service does
// after a real key agreement.
TEST_F(LinkPeerTableTest, ConfirmationProvesThePeerOnce) {
    const HandshakePair pair;
    const auto id = admit(StateKind::handshaking);
    setHandshake(id, pair.dialer);

    Bytes wrong = pair.listenerConfirm;
    wrong.back() ^= 1;
    const auto proven = LinkConfirmOutcome::proven(pair.listenerPeer());
    EXPECT_EQ(table.verifyConfirm(pair.listenerConfirm, id), proven);
    EXPECT_TRUE(table[id]->handshake->isPeerProven);
    EXPECT_EQ(sessionOf(table, id), StateKind::handshaking);

    // Once proven, any further confirmation changes nothing.
    for (const Bytes& again : {pair.listenerConfirm, wrong, Bytes{}}) {
        EXPECT_EQ(table.verifyConfirm(again, id), LinkConfirmOutcome::alreadyProven());
    }
    EXPECT_EQ(sessionOf(table, id), StateKind::handshaking);
}

TEST_F(LinkPeerTableTest, ConfirmationsThatAreRefused) {
    const HandshakePair pair;
    LinkHandshake helloSentOnly(Role::dialer, LinkIdentity());
    helloSentOnly.makeHello("Mac");
    // A listener too old for this dialer: its hello was accepted, but no keys exist.
    LinkHandshake olderPhone(Role::dialer, LinkIdentity());
    olderPhone.makeHello("Mac");
    LinkHello legacy{{}, {}, "Old phone", 1};
    legacy.longTermKey = LinkIdentity().privateKey.publicKey().rawRepresentation();
    legacy.ephemeralKey = LinkIdentity().privateKey.publicKey().rawRepresentation();
    EXPECT_EQ(olderPhone.receiveHello(legacy.encoded(), "Mac").kind(), LinkHandshake::HelloOutcome::Kind::olderPhone);
    Bytes wrong = pair.listenerConfirm;
    wrong.back() ^= 0x80;

    struct Case {
        const char* name;
        StateKind state;
        std::optional<LinkHandshake> handshake;
        Bytes confirmation;
        StateKind after;
    };
    const std::vector<Case> cases{
        {"no handshake", StateKind::handshaking, std::nullopt, pair.listenerConfirm, StateKind::denied},
        {"no peer hello accepted", StateKind::handshaking, helloSentOnly, pair.listenerConfirm, StateKind::denied},
        {"no keys", StateKind::handshaking, olderPhone, pair.listenerConfirm, StateKind::denied},
        {"last byte changed", StateKind::handshaking, pair.dialer, wrong, StateKind::denied},
        {"empty", StateKind::handshaking, pair.dialer, Bytes{}, StateKind::denied},
        {"our own value reflected", StateKind::handshaking, pair.dialer, pair.dialerConfirm, StateKind::denied},
        // A correct value no longer helps once the session left handshaking.
        {"correct but denied", StateKind::denied, pair.dialer, pair.listenerConfirm, StateKind::denied},
        {"correct but awaiting approval", StateKind::awaitingApproval, pair.dialer, pair.listenerConfirm,
         StateKind::awaitingApproval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = admit(c.state);
        if (c.handshake) setHandshake(id, *c.handshake);
        const auto before = table[id]->session;
        EXPECT_EQ(table.verifyConfirm(c.confirmation, id), LinkConfirmOutcome::refused());
        ASSERT_TRUE(table[id]) << "a refused peer stays for the caller to close";
        EXPECT_EQ(sessionOf(table, id), c.after);
        if (c.after == before.state.kind()) {
            EXPECT_EQ(table[id]->session, before);
        }
        if (table[id]->handshake) {
            EXPECT_FALSE(table[id]->handshake->isPeerProven);
        }
        table.remove(id);
    }
}

// The listener's side proves the dialer the same way.
TEST_F(LinkPeerTableTest, TheListenerProvesTheDialer) {
    const HandshakePair pair;
    const auto id = admit(StateKind::handshaking);
    setHandshake(id, pair.listener);
    EXPECT_EQ(table.verifyConfirm(pair.listenerConfirm, id), LinkConfirmOutcome::refused());
    const auto other = admit(StateKind::handshaking);
    setHandshake(other, pair.listener);
    EXPECT_EQ(table.verifyConfirm(pair.dialerConfirm, other),
              LinkConfirmOutcome::proven({pair.dialerIdentity.publicKey(), "Mac"}));
}

TEST_F(LinkPeerTableTest, SessionEventsAndDenial) {
    const auto id = admit(StateKind::handshaking);
    EXPECT_EQ(table.applySessionEvent(Event::helloFromUnknownPeer(peer), id), LinkSession::State::awaitingApproval(peer));
    EXPECT_EQ(table[id]->session.pendingApproval(), peer);

    const auto established = admit(StateKind::established);
    const auto handshaking = admit(StateKind::handshaking);
    for (const auto kept : {established, handshaking}) {
        EXPECT_EQ(table.removeDenied(kept), std::nullopt);
        EXPECT_TRUE(table[kept]);
    }
    const auto denied = table.removeDenied(id);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->session.state, LinkSession::State::denied());
    EXPECT_EQ(table[id], std::nullopt);
    EXPECT_EQ(table.ids(), (std::vector{established, handshaking}));
}

TEST_F(LinkPeerTableTest, Recipients) {
    const auto first = admit(StateKind::established);
    const auto handshaking = admit(StateKind::handshaking);
    const auto third = admit(StateKind::established);
    for (Kind kind : {Kind::handshake, Kind::videoFrame, Kind::controlCommand}) {
        EXPECT_EQ(table.recipients(kind, std::nullopt), (std::vector{first, third}));
    }
    EXPECT_EQ(table.recipients(Kind::handshake, handshaking), std::vector{handshaking});
    EXPECT_TRUE(table.recipients(Kind::keyConfirm, handshaking).empty());
    EXPECT_EQ(table.recipients(Kind::ping, third), std::vector{third});

    table.applySessionEvent(Event::handshakeFailed(), third);
    EXPECT_EQ(table.recipients(Kind::ping, std::nullopt), std::vector{first});
    EXPECT_TRUE(table.recipients(Kind::ping, third).empty());
    EXPECT_EQ(table.recipients(Kind::handshake, third), std::vector{third});
}

}  // namespace
}  // namespace orvane::link

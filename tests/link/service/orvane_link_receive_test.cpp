/*
 * Drives a link through fake connections and checks what it reports when bytes arrive: whole
 * frames become received events, while refused or malformed input ends the peer. A test sets up a
 * bench, usually with a completed handshake, lets the scripted remote end put bytes on its fake
 * connection, then runs the bench so the link processes them, and finally takes the events and
 * reads the logged lines. Taking events empties the queue, so setup events must be taken before
 * the step under test, while logged lines pile up. The liveness tests advance the bench's clock by
 * hand.
 */
#include "link/service/orvane_link.hpp"

#include "orvane_link_testing.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orvane::link {
namespace {

using namespace testing;
using oslog::Level;

// Joins wires so that one delivery can hold several frames back to back. Callers seal inside the
// braces, which C++ evaluates left to right, so the frames use up the cipher's counter in the
// order they stand in the buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Cuts the buffer into deliveries of chunk bytes without regard to frame borders; the last one
// holds what is left. For 12 bytes and a chunk of 5 the deliveries are 5, 5 and 2 bytes. The chunk
// must not be zero, since the loop would then never move on.
void deliverInChunks(FakeConnection& conn, const Bytes& bytes, std::size_t chunk) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const auto end = std::min(bytes.size(), at + chunk);
        conn.deliverBytes(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

// A dialer that has finished its handshake with a scripted phone. The bench is declared first
// because members are built in declaration order and the phone's initializer already works on it.
// The constructor then throws away the handshake's events, so tests can compare exact event lists.
struct LinkedMac {
    LinkBench mac{Role::dialer};
    RemoteEnd phone;

    explicit LinkedMac(bool liveness = false) : phone(link(mac, liveness)) { mac.take(); }
    static RemoteEnd link(LinkBench& bench, bool liveness) {
        bench.link->setReceiveLivenessEnabled(liveness);
        bench.discover(LinkPath::auto_, {result("Phone", {wlan0})});
        return linkPhone(bench);
    }
};

TEST(OrvaneLinkReceive, FramesSplitAnyWayArriveWholeAndInOrder) {
    const LinkFrame video(Kind::videoFrame, Bytes{1, 2, 3, 4});
    // One byte at a time splits the length field itself, five bytes match the header of length
    // plus kind, and 100,000 puts the three frames in one delivery.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{100'000}}) {
        SCOPED_TRACE(chunk);
        LinkedMac link;
        auto& phone = link.phone;
        const Bytes wire = concat({phone.sealedWire(text(Kind::pong, "p")), phone.sealedWire(video),
                                   phone.sealedWire(LinkFrame(Kind::controlCapable, Bytes{}))});
        deliverInChunks(*phone.connection, wire, chunk);
        link.mac.run();
        EXPECT_EQ(link.mac.take(), (std::vector<LinkEvent>{
                                       LinkEvent::received(LinkPeerID(1), text(Kind::pong, "p")),
                                       LinkEvent::received(LinkPeerID(1), video),
                                       LinkEvent::received(LinkPeerID(1), LinkFrame(Kind::controlCapable, Bytes{})),
                                   }));
        const auto info = link.mac.logged(Level::info);
        EXPECT_NE(std::find(info.begin(), info.end(), "← pong \"p\""), info.end());
        EXPECT_NE(std::find(info.begin(), info.end(), "← controlCapable \"\""), info.end());
        for (const auto& line : info) EXPECT_EQ(line.find("videoFrame"), std::string::npos) << line;
    }
}

// Every delivered frame carries the monotonic time its last byte was read, taken
// on the link thread and never sent: the phone's frame bytes are unchanged.
TEST(OrvaneLinkReceive, DeliveredFramesAreStampedWithTheTimeTheirLastByteArrived) {
    LinkedMac link;
    const LinkFrame video(Kind::videoFrame, Bytes(1000, 7));
    // The payload alone is 1000 bytes, so pieces of 300 make at least four deliveries. The two
    // clock readings bracket the whole delivery and the run, and the stamp must lie between them.
    const auto before = monotonicNanos();
    deliverInChunks(*link.phone.connection, link.phone.sealedWire(video), 300);
    link.mac.run();
    const auto after = monotonicNanos();
    const auto events = link.mac.take();
    ASSERT_EQ(events.size(), 1u);
    const auto* received = events[0].get<LinkEvent::Received>();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->frame, video);
    ASSERT_TRUE(received->lastByteAt.has_value());
    EXPECT_GE(*received->lastByteAt, before);
    EXPECT_LE(*received->lastByteAt, after);
}

TEST(OrvaneLinkReceive, UnknownOuterKindsAreReportedOncePerConnectionAndSkipped) {
    LinkedMac link;
    auto& phone = link.phone;
    // A hand-made frame in clear: the four-byte big-endian length is 2 and counts the kind byte
    // and the one payload byte. That length is what lets the link step over a kind it does not
    // know and find the frame behind it.
    auto unknown = [](std::uint8_t kind) { return Bytes{0, 0, 0, 2, kind, 'x'}; };
    phone.connection->deliverBytes(concat({unknown(0), phone.sealedWire(text(Kind::pong, "a")), unknown(18),
                                           unknown(0), phone.sealedWire(text(Kind::pong, "b"))}));
    // Kind 0 came twice within the first delivery and kind 18 now comes again in a second one, so
    // the record of reported kinds has to outlive a delivery.
    phone.connection->deliverBytes(unknown(18));
    link.mac.run();
    EXPECT_EQ(link.mac.take(), (std::vector<LinkEvent>{LinkEvent::received(LinkPeerID(1), text(Kind::pong, "a")),
                                                       LinkEvent::received(LinkPeerID(1), text(Kind::pong, "b"))}));
    EXPECT_EQ(link.mac.logged(Level::notice),
              (std::vector<std::string>{"skipping unknown frame kind 0 — peer is a different build",
                                        "skipping unknown frame kind 18 — peer is a different build"}));
}

TEST(OrvaneLinkReceive, PlaintextReplayedTamperedAndForeignFramesEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(RemoteEnd&)> deliver;
        std::string reason;
    };
    const std::string failedToOpen = "frame failed to open — tampered, replayed, or the wrong key";
    for (const auto& c : std::vector<Case>{
             {"plaintext ping", [](RemoteEnd& p) { p.send(text(Kind::ping, "hi")); },
              "plaintext ping refused — only sealed frames are accepted"},
             {"plaintext hello", [](RemoteEnd& p) { p.send(text(Kind::hello, "Phone")); },
              "plaintext hello refused — only sealed frames are accepted"},
             {"replayed", [](RemoteEnd& p) {
                  const auto wire = p.sealedWire(text(Kind::pong, "once"));
                  p.connection->deliverBytes(wire);
                  p.connection->deliverBytes(wire);
              },
              failedToOpen},
             {"tampered", [](RemoteEnd& p) {
                  auto wire = p.sealedWire(text(Kind::pong, "x"));
                  wire[5 + 12] ^= 0x80;  // first ciphertext byte, after header and nonce
                  p.connection->deliverBytes(wire);
              },
              failedToOpen},
             {"another key", [](RemoteEnd& p) {
                  LinkCipher foreign(LinkSessionKeys{crypto::SymmetricKey::generate(), crypto::SymmetricKey::generate()}, 100,
                                     std::nullopt);
                  p.send(LinkFrame(Kind::sealed, foreign.seal(text(Kind::pong, "x"))));
              },
              failedToOpen},
         }) {
        SCOPED_TRACE(c.name);
        LinkedMac link;
        c.deliver(link.phone);
        link.mac.run();
        auto events = link.mac.take();
        // The replayed case is the one whose first copy is valid. Its received event is checked
        // and removed here, so that what remains can be compared with the same three events as in
        // the other cases.
        if (std::string(c.name) == "replayed") {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.front(), LinkEvent::received(LinkPeerID(1), text(Kind::pong, "once")));
            events.erase(events.begin());
        }
        EXPECT_EQ(events, (std::vector<LinkEvent>{LinkEvent::state("handshake failed on peer#1: " + c.reason),
                                                  LinkEvent::peerDisconnected(LinkPeerID(1), c.reason),
                                                  LinkEvent::state("reconnecting in 0.5 seconds…")}));
    }
}

TEST(OrvaneLinkReceive, ASealedFrameBeforeTheHelloEndsTheConnection) {
    LinkBench phone(Role::listener);
    phone.link->advertise("Phone");
    phone.run();
    auto conn = phone.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
    conn->becomeReady();
    phone.run();
    phone.take();
    // No hello has come in, so the refusal names the missing handshake and not a failed opening.
    // As this end is a listener, no reconnecting line follows, unlike for the dialer above.
    conn->deliverBytes(FrameCodec::encode(LinkFrame(Kind::sealed, Bytes(40, 0))));
    phone.run();
    EXPECT_EQ(phone.take(), (std::vector<LinkEvent>{
                                LinkEvent::state("handshake failed on peer#1: sealed frame before the handshake"),
                                LinkEvent::peerDisconnected(LinkPeerID(1), "sealed frame before the handshake"),
                            }));
}

TEST(OrvaneLinkReceive, AnUnknownSealedKindIsReportedOnceAndStillAdvancesTheCounter) {
    LinkedMac link;
    auto& phone = link.phone;
    // Let the counter be n here. The two unknown frames use n and n + 1, and the second cipher
    // below starts at n + 1, a number the link has already seen. Had the skipped frames not moved
    // the link's counter forward, the late pong would open and be delivered; instead it is
    // refused.
    const auto rewind = phone.cipher->sendCounter();
    const LinkFrame newer(static_cast<Kind>(42), std::string_view("new"));
    phone.sendSealed(newer);
    phone.sendSealed(newer);
    link.mac.run();
    EXPECT_EQ(link.mac.take(), std::vector<LinkEvent>{});
    EXPECT_EQ(link.mac.logged(Level::notice),
              std::vector<std::string>{"skipping unknown sealed frame kind 42 — peer is a newer build"});

    LinkCipher rewound(phone.cipher->keys(), rewind + 1, std::nullopt);
    phone.send(LinkFrame(Kind::sealed, rewound.seal(text(Kind::pong, "late"))));
    link.mac.run();
    EXPECT_EQ(withoutLines(link.mac.take()),
              std::vector<LinkEvent>{LinkEvent::peerDisconnected(
                  LinkPeerID(1), "frame failed to open — tampered, replayed, or the wrong key")});
}

TEST(OrvaneLinkReceive, TheEndOfTheStreamOrBadFramingClosesThePeer) {
    struct Case {
        const char* name;
        std::function<void(FakeConnection&)> deliver;
        std::string reason;
        std::vector<std::string> errors;
    };
    // A length of zero cannot be valid because the length includes the kind byte. Neither case
    // yields the "handshake failed" line that a refused frame does, and the end of the stream logs
    // no error.
    for (const auto& c : std::vector<Case>{
             {"end of stream", [](FakeConnection& conn) { conn.deliverEndOfStream(); }, "closed by peer", {}},
             {"zero body length", [](FakeConnection& conn) { conn.deliverBytes(Bytes{0, 0, 0, 0, 9}); },
              "protocol error", {"malformed framing, closing: bodyTooLarge(length: 0)"}},
         }) {
        SCOPED_TRACE(c.name);
        LinkedMac link;
        c.deliver(*link.phone.connection);
        link.mac.run();
        EXPECT_EQ(link.mac.take(), (std::vector<LinkEvent>{LinkEvent::peerDisconnected(LinkPeerID(1), c.reason),
                                                           LinkEvent::state("reconnecting in 0.5 seconds…")}));
        EXPECT_EQ(link.mac.logged(Level::error), c.errors);
        EXPECT_EQ(link.phone.connection->lifecycle().stateHandlerAtCancel, false);
    }
}

// The handshake's frames are seen by the first tick, 2 s after ready. From that
// last tick with frames: ping after 2 s, silent after 4 and 6 s, dropped after 8 s.
// The "←" line of a large text frame carries its first 200 characters; the key
// confirmations of the handshake are never written in either direction.
TEST(OrvaneLinkReceive, TheFrameLogCapsPeerTextAndNeverShowsAKeyConfirmation) {
    LinkedMac link;
    // The cap counts characters before escaping. The NUL counts as one although it is printed as
    // four, so 199 of the x's follow it to make 200, and the ellipsis marks the cut.
    std::string big(1 << 20, 'x');
    big[0] = '\0';
    link.phone.sendSealed(text(Kind::ping, big));
    link.mac.run();
    const auto info = link.mac.logged(Level::info);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), "← ping \"\\x00" + std::string(199, 'x') + "…\"");
    // Goes through the sink's records and not just the info lines, so a key confirmation logged at
    // another level would be found too.
    for (const auto& record : link.mac.capture.sink().records()) {
        EXPECT_EQ(record.message.find("keyConfirm"), std::string::npos) << record.message;
    }
}

// The ticks come 2 s apart. With the state frame at 0 s, the tick at 2 s finds it and is healthy,
// the one at 4 s is the first silent one and sends the ping, those at 6 s and 8 s do nothing, and
// the one at 10 s is the fourth silent one and drops the peer.
TEST(OrvaneLinkReceive, LivenessPingsASilentPeerOnceAndDropsItAfterFourSilentTicks) {
    LinkedMac link(true);
    auto& mac = link.mac;
    auto& phone = link.phone;
    phone.takeOpened();
    // Judging starts with the first frame after the session is established.
    phone.sendSealed(text(Kind::controlState, "state"));
    mac.run();
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{LinkEvent::received(LinkPeerID(1), text(Kind::controlState, "state"))});
    mac.advance(2s);  // healthy
    EXPECT_EQ(phone.takeOpened(), std::vector<LinkFrame>{});
    mac.advance(2s);
    EXPECT_EQ(phone.takeOpened(), std::vector<LinkFrame>{text(Kind::ping, "liveness")});
    const auto info = mac.logged(Level::info);
    EXPECT_EQ(info.back(), "→ ping \"liveness\"");
    mac.advance(4s);  // silent, silent
    EXPECT_EQ(phone.takeOpened(), std::vector<LinkFrame>{});
    mac.advance(1999ms);
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
    mac.advance(1ms);
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{
                              LinkEvent::state("no frames for 4 liveness ticks — dropping stale connection"),
                              LinkEvent::peerDisconnected(LinkPeerID(1), "peer unresponsive"),
                              LinkEvent::state("reconnecting in 0.5 seconds…"),
                          }));
}

TEST(OrvaneLinkReceive, LivenessKeepsAPeerThatAnswersAndLeavesOthersAlone) {
    struct Case {
        const char* name;
        bool enabledAtReady;
        bool enabledLater;
        bool answers;
        bool pinged;
    };
    // The cases run for 15 ticks, or 30 s, three times as long as an unanswered peer would last. A
    // pong counts as a frame, so in the first case the next tick is healthy and the one after it
    // pings again. The third case shows that switching liveness on later leaves a connection that
    // is already ready unjudged.
    for (const auto& c : std::vector<Case>{
             {"answers every ping", true, false, true, true},
             {"liveness off", false, false, false, false},
             {"enabled after ready", false, true, false, false},
         }) {
        SCOPED_TRACE(c.name);
        LinkedMac link(c.enabledAtReady);
        if (c.enabledLater) link.mac.link->setReceiveLivenessEnabled(true);
        link.phone.takeOpened();
        link.phone.sendSealed(text(Kind::controlState, "state"));  // the session's first frame
        link.mac.run();
        bool pinged = false;
        for (int tick = 0; tick < 15; ++tick) {
            link.mac.advance(2s);
            for (const auto& f : link.phone.takeOpened()) {
                EXPECT_EQ(f, text(Kind::ping, "liveness"));
                pinged = true;
                if (c.answers) link.phone.sendSealed(text(Kind::pong, "pong"));
            }
            link.mac.run();
        }
        EXPECT_EQ(pinged, c.pinged);
        for (const auto& e : link.mac.take()) EXPECT_EQ(e.kind(), LinkEvent::Kind::received);
    }
}

// A peer waiting for approval cannot answer a ping, on either side: the side
// that asks its user does not judge the peer until the session exists, and the
// side whose session stands judges only frames that come after it (the peer
// sends none while its own user decides). Approved after 30 s, both link at
// once and liveness then works as ever.
TEST(OrvaneLinkReceive, LivenessLeavesAPeerAloneWhileApprovalIsPending) {
    for (const bool macAsks : {true, false}) {
        SCOPED_TRACE(macAsks ? "the dialer asks its user" : "the phone asks its user");
        const auto trust = memoryTrustStore();
        // The side given a trust store is the one that asks; the other gets none. Both benches
        // share one executor, so advancing mac also moves the phone's timers.
        LinkBench mac(Role::dialer, "", macAsks ? trust : nullptr);
        LinkBench phone(Role::listener, "", macAsks ? nullptr : trust, mac.executor);
        mac.link->setReceiveLivenessEnabled(true);
        phone.link->setReceiveLivenessEnabled(true);
        auto pipe = joinOverPipe(mac, phone);
        const LinkPeerID peer1(1);
        auto& asking = macAsks ? mac : phone;
        asking.take();
        for (int tick = 0; tick < 15; ++tick) {
            mac.advance(2s);
            settle(*mac.executor, pipe);
        }
        for (auto* bench : {&mac, &phone}) {
            for (const auto& e : bench->take()) EXPECT_NE(e.kind(), LinkEvent::Kind::peerDisconnected) << toJson(e);
        }
        asking.link->approvePendingPeer(peer1);
        settle(*mac.executor, pipe);
        EXPECT_EQ(withoutLines(asking.take()), std::vector<LinkEvent>{LinkEvent::sessionEstablished(peer1, macAsks ? "Phone" : "Mac")});

        // From here a silent peer is pinged and dropped as before: the pipe stops carrying bytes.
        mac.link->send(text(Kind::controlState, "from the mac"));
        // The phone's frame is the first to reach mac after approval and starts mac's judging;
        // without it mac would not count the phone as silent.
        phone.link->send(text(Kind::controlState, "from the phone"));
        settle(*mac.executor, pipe);
        mac.take();
        bool dropped = false;
        // There is no settle in this loop, so mac's ping does not reach the phone. One healthy
        // tick and four silent ones make five, which eight ticks cover with room to spare.
        for (int tick = 0; tick < 8 && !dropped; ++tick) {
            mac.advance(2s);
            for (const auto& e : mac.take()) dropped = dropped || e == LinkEvent::peerDisconnected(peer1, "peer unresponsive");
        }
        EXPECT_TRUE(dropped);
    }
}

TEST(OrvaneLinkReceive, LivenessNeverJudgesAConnectionThatNeverDeliveredAFrame) {
    LinkBench phone(Role::listener);
    phone.link->setReceiveLivenessEnabled(true);
    phone.link->advertise("Phone");
    phone.run();
    auto conn = phone.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
    conn->becomeReady();
    phone.run();
    phone.take();
    // For a judged peer the fourth silent tick, here at 8 s, would be the drop. Nothing is sent on
    // this connection either, so there was no ping.
    phone.advance(9999ms);  // four ticks, then the hello timer ends it
    EXPECT_EQ(phone.take(), std::vector<LinkEvent>{});
    EXPECT_TRUE(conn->sent().empty());
}

}  // namespace
}  // namespace orvane::link

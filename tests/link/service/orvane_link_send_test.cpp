/*
 * Checks what a link puts on its connection when a client sends: which frames go out, which are
 * withheld or dropped, and how this is logged. The fake connection holds a send as in flight until
 * a test completes it, and the number in flight decides whether a video frame passes. Pings and
 * control frames take up slots too but still go out when the link is behind, so tests use them to
 * fill it. A send takes effect once the bench runs, and sealed frames are read back by opening
 * them at the phone's end.
 */
#include "link/service/orvane_link.hpp"

#include "orvane_link_testing.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using namespace testing;
using oslog::Level;

// The first payload byte tells a keyframe (1) from a delta frame (0), which is what the video gate
// goes by; tag keeps frames apart in comparisons.
LinkFrame keyframe(std::uint8_t tag) { return LinkFrame(Kind::videoFrame, Bytes{1, tag}); }
LinkFrame deltaFrame(std::uint8_t tag) { return LinkFrame(Kind::videoFrame, Bytes{0, tag}); }

// A dialer linked to a scripted phone, every send so far completed.
struct LinkedMac {
    LinkBench mac{Role::dialer};
    RemoteEnd phone;

    // The handshake's own sends would still count as in flight, so they are completed and the
    // completions run before a test begins. From here the count starts at zero, which the numbers
    // in the tests rely on.
    LinkedMac() : phone(link(mac)) {
        mac.connection(0)->completeAllSends();
        mac.run();
        mac.take();
    }
    static RemoteEnd link(LinkBench& bench) {
        bench.discover(LinkPath::auto_, {result("Phone", {wlan0})});
        return linkPhone(bench);
    }
    void send(const LinkFrame& frame) {
        mac.link->send(frame);
        mac.run();
    }
    std::vector<LinkFrame> received() { return phone.takeOpened(); }
};

TEST(OrvaneLinkSend, WithoutAnEstablishedPeerOnlyAHandshakeFrameToThatPeerGoesOut) {
    LinkBench mac(Role::dialer);
    mac.link->send(text(Kind::ping, "early"));
    mac.run();
    EXPECT_EQ(mac.logged(Level::debug), std::vector<std::string>{"send dropped — no connection"});

    mac.discover(LinkPath::auto_, {result("Phone", {wlan0})});
    const auto conn = mac.connection(0);
    conn->becomeReady();
    mac.run();
    // Taken as a baseline, so that the checks below look at growth and do not depend on how many
    // frames the dialer sends on becoming ready.
    const auto sentAtReady = conn->sent().size();
    mac.link->send(text(Kind::ping, "a"));
    mac.link->send(text(Kind::ping, "b"), LinkPeerID(1));
    // There is no peer 2, so even a handshake frame for it is withheld; the same frame addressed
    // to peer 1 goes out below.
    mac.link->send(text(Kind::handshake, "c"), LinkPeerID(2));
    mac.run();
    EXPECT_EQ(mac.logged(Level::debug), (std::vector<std::string>{"send dropped — no connection",
                                                                  "send withheld — session not established",
                                                                  "send withheld — session not established",
                                                                  "send withheld — session not established"}));
    EXPECT_EQ(conn->sent().size(), sentAtReady);

    mac.link->send(text(Kind::handshake, "c"), LinkPeerID(1));
    mac.run();
    ASSERT_EQ(conn->sent().size(), sentAtReady + 1);
    EXPECT_EQ(conn->sent().back(), FrameCodec::encode(text(Kind::handshake, "c")));  // in clear
}

TEST(OrvaneLinkSend, TheVideoGateClosesAtThreeSendsInFlightAndOnlyAKeyframeOpensIt) {
    LinkedMac link;
    auto& mac = link.mac;
    const auto conn = mac.connection(0);

    link.send(text(Kind::controlState, "s1"));
    link.send(text(Kind::controlState, "s2"));
    link.send(deltaFrame(1));  // two in flight: it passes
    EXPECT_EQ(link.received(), (std::vector<LinkFrame>{text(Kind::controlState, "s1"),
                                                       text(Kind::controlState, "s2"), deltaFrame(1)}));

    link.send(deltaFrame(2));  // three in flight: dropped, the client is told once
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{LinkEvent::keyframeNeeded()});
    EXPECT_EQ(mac.logged(Level::notice),
              std::vector<std::string>{"link behind for peer#1 — dropped 1 video frames so far (newest-frame-wins)"});

    conn->completeAllSends();
    mac.run();
    link.send(deltaFrame(3));  // nothing in flight, but the gate waits for a keyframe
    EXPECT_EQ(link.received(), std::vector<LinkFrame>{});
    // The client was told when the gate closed, so dropping this frame raises no second request.
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});

    for (int i = 0; i < 10; ++i) link.send(text(Kind::ping, "p"));
    link.send(keyframe(4));  // ten in flight: a keyframe passes and opens the gate
    link.received();
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
    // Ten pings and the keyframe make 11 in flight; nine completions leave two, below the limit of
    // three, so a delta frame passes now that the gate is open.
    for (int i = 0; i < 9; ++i) conn->completeSend();
    mac.run();
    link.send(deltaFrame(5));  // two in flight
    EXPECT_EQ(link.received(), std::vector<LinkFrame>{deltaFrame(5)});
    EXPECT_EQ(mac.take(), std::vector<LinkEvent>{});
    // Video is never written to the frame log.
    for (const auto& line : mac.logged(Level::info)) EXPECT_EQ(line.find("videoFrame"), std::string::npos) << line;
}

TEST(OrvaneLinkSend, TheDropLineIsWrittenOnTheFirstAndEveryHundredTwentiethDrop) {
    LinkedMac link;
    for (int i = 0; i < 3; ++i) link.send(text(Kind::ping, "p"));
    // The three pings stay in flight, so all 250 delta frames are dropped. Lines come at drops 1,
    // 121 and 241; the next would be at 361. The gate closes once, hence the single
    // keyframeNeeded.
    for (int i = 0; i < 250; ++i) link.mac.link->send(deltaFrame(static_cast<std::uint8_t>(i)));
    link.mac.run();
    EXPECT_EQ(link.mac.logged(Level::notice),
              (std::vector<std::string>{
                  "link behind for peer#1 — dropped 1 video frames so far (newest-frame-wins)",
                  "link behind for peer#1 — dropped 121 video frames so far (newest-frame-wins)",
                  "link behind for peer#1 — dropped 241 video frames so far (newest-frame-wins)",
              }));
    EXPECT_EQ(link.mac.take(), std::vector<LinkEvent>{LinkEvent::keyframeNeeded()});
}

TEST(OrvaneLinkSend, ABroadcastDropsVideoOnlyForThePeersThatAreBehindAndTellsTheClientOnce) {
    for (const bool bothBehind : {false, true}) {
        SCOPED_TRACE(bothBehind ? "both behind" : "first behind");
        LinkBench phone(Role::listener);
        phone.link->advertise("Phone");
        phone.run();
        auto first = dialInto(phone, 50001);
        auto second = dialInto(phone, 50002);
        for (auto* mac : {&first, &second}) {
            mac->connection->completeAllSends();
            mac->takeSent();
        }
        phone.run();
        // Three sends addressed to one peer fill its slots without touching the other's, since the
        // count is kept per peer. Ids follow the order of dialing.
        for (auto* mac : bothBehind ? std::vector<RemoteEnd*>{&first, &second} : std::vector<RemoteEnd*>{&first}) {
            const auto id = LinkPeerID(mac == &first ? 1 : 2);
            for (int i = 0; i < 3; ++i) phone.link->send(text(Kind::controlState, "s"), id);
        }
        phone.run();
        first.takeOpened();
        second.takeOpened();
        phone.take();

        phone.link->send(deltaFrame(7));
        phone.run();
        EXPECT_EQ(withoutLines(phone.take()), std::vector<LinkEvent>{LinkEvent::keyframeNeeded()});
        EXPECT_EQ(first.takeOpened(), std::vector<LinkFrame>{});
        EXPECT_EQ(second.takeOpened(), bothBehind ? std::vector<LinkFrame>{} : std::vector<LinkFrame>{deltaFrame(7)});
    }
}

TEST(OrvaneLinkSend, ACompletionWithAnErrorIsReportedAndFreesItsSlotButKeepsThePeer) {
    LinkedMac link;
    auto& mac = link.mac;
    const auto conn = mac.connection(0);
    for (int i = 0; i < 3; ++i) link.send(text(Kind::ping, "p"));
    // The failed completion takes the count from three to two just as a good one would, which is
    // why the next delta frame passes.
    conn->completeSend(errc(EPIPE));
    mac.run();
    EXPECT_EQ(mac.take(), stateEvents({"send error: Broken pipe"}));
    EXPECT_FALSE(conn->lifecycle().cancelled());
    link.received();
    link.send(deltaFrame(1));  // two in flight again
    EXPECT_EQ(link.received(), std::vector<LinkFrame>{deltaFrame(1)});

    // Once the connection failed, the completions that follow find no peer.
    conn->fail(errc(EPIPE));
    mac.run();
    EXPECT_EQ(mac.take(), (std::vector<LinkEvent>{LinkEvent::peerDisconnected(LinkPeerID(1), "Broken pipe"),
                                                  LinkEvent::state("reconnecting in 0.5 seconds…")}));
}

// The fill constructor of std::string repeats a single char, while the piece used here is one
// character of two bytes.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int n = 0; n < times; ++n) out += piece;
    return out;
}

TEST(OrvaneLinkSend, TheFrameLogShowsTextPayloadsQuotedAndOthersBySize) {
    struct Case {
        LinkFrame frame;
        std::string text;
    };
    // Text is cut by characters, not bytes: 300 two-byte characters are 600 bytes, of which 200
    // characters or 400 bytes stay. The control character C2 9B is two bytes but one character, so
    // it is escaped once, as \x9b. A payload shown by size has no quotes, while streamConfig is
    // shown as text, where its byte 0x70 prints as p.
    for (const auto& [frame, expected] : std::vector<Case>{
             {text(Kind::ping, "liveness"), "ping \"liveness\""},
             {LinkFrame(Kind::controlCapable, Bytes{}), "controlCapable \"\""},
             {LinkFrame(Kind::videoFormat, Bytes{0xFF, 0x00, 0x01}), "videoFormat 3B"},
             {text(Kind::hello, "Caf\xC3\xA9"), "hello \"Caf\xC3\xA9\""},
             // Peer text is capped at 200 characters, multi-byte ones counted once.
             {text(Kind::hello, std::string(200, 'a')), "hello \"" + std::string(200, 'a') + "\""},
             {text(Kind::hello, std::string(201, 'a')), "hello \"" + std::string(200, 'a') + "…\""},
             {text(Kind::hello, repeated("\xC3\xA9", 300)), "hello \"" + repeated("\xC3\xA9", 200) + "…\""},
             // Control characters, C1 ones included, are escaped; a NUL does not end the text.
             {LinkFrame(Kind::streamConfig, Bytes{0, 0, 0x0F, 0, 0, 0, 0x08, 0x70, 0, 0, 0, 0x1E}),
              "streamConfig \"\\x00\\x00\\x0f\\x00\\x00\\x00\\x08p\\x00\\x00\\x00\\x1e\""},
             {text(Kind::hello, "a\nb\x1b[2J\x7f\xC2\x9b!"), "hello \"a\\x0ab\\x1b[2J\\x7f\\x9b!\""},
         }) {
        EXPECT_EQ(frameLogText(frame.kind, frame.payload), expected);
    }
}

}  // namespace
}  // namespace orvane::link

#include "link/link_pairing.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using Reason = PairingDecline::Reason;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LinkDialSelection, AdmitsAndNames) {
    auto studio = LinkDialSelection::only("Studio");
    EXPECT_TRUE(studio.admits("Studio"));
    EXPECT_FALSE(studio.admits("studio"));
    EXPECT_FALSE(studio.admits("Studio "));
    EXPECT_EQ(studio.selectedName(), "Studio");
    EXPECT_TRUE(studio.dialsAnything());

    EXPECT_TRUE(LinkDialSelection::anyPeer().admits(""));
    EXPECT_TRUE(LinkDialSelection::anyPeer().admits("Studio"));
    EXPECT_EQ(LinkDialSelection::anyPeer().selectedName(), std::nullopt);
    EXPECT_TRUE(LinkDialSelection::anyPeer().dialsAnything());

    EXPECT_FALSE(LinkDialSelection::noDevice().admits("Studio"));
    EXPECT_FALSE(LinkDialSelection::noDevice().admits(""));
    EXPECT_EQ(LinkDialSelection::noDevice().selectedName(), std::nullopt);
    EXPECT_FALSE(LinkDialSelection::noDevice().dialsAnything());

    // An empty selected name is still a choice of one peer, not "any".
    EXPECT_NE(LinkDialSelection::only(""), LinkDialSelection::anyPeer());
    EXPECT_NE(LinkDialSelection::only("Studio"), LinkDialSelection::only("studio"));
    EXPECT_EQ(LinkDialSelection::only("Studio"), studio);
}

TEST(LinkPairingPolicy, AdmitsAndFingerprint) {
    auto only = LinkPairingPolicy::only("6668-7AAD-F862-BD77");
    EXPECT_TRUE(only.admits("6668-7AAD-F862-BD77"));
    EXPECT_FALSE(only.admits("6668-7aad-f862-bd77"));
    EXPECT_FALSE(only.admits(""));
    EXPECT_EQ(only.selectedFingerprint(), "6668-7AAD-F862-BD77");

    for (const char* any : {"", "6668-7AAD-F862-BD77", "anything"}) {
        EXPECT_TRUE(LinkPairingPolicy::anyPeer().admits(any)) << any;
    }
    EXPECT_EQ(LinkPairingPolicy::anyPeer().selectedFingerprint(), std::nullopt);
    EXPECT_NE(LinkPairingPolicy::only(""), LinkPairingPolicy::anyPeer());
}

TEST(PairingDeclineReason, RawValues) {
    EXPECT_EQ(pairingDeclineReason(0), Reason::unknown);
    EXPECT_EQ(pairingDeclineReason(1), Reason::notSelected);
    EXPECT_EQ(pairingDeclineReason(2), Reason::updateRequired);
    for (int raw : {3, 7, 255}) EXPECT_EQ(pairingDeclineReason(std::uint8_t(raw)), std::nullopt) << raw;
}

TEST(PairingDecline, EncodesToLiteralBytesAndDecodesBack) {
    struct Case { PairingDecline decline; Bytes wire; };
    const Case cases[] = {
        {{Reason::notSelected, ""}, {0x01, 0x00, 0x00}},
        {{Reason::updateRequired, ""}, {0x02, 0x00, 0x00}},
        {{Reason::notSelected, "Mac"}, {0x01, 0x00, 0x03, 'M', 'a', 'c'}},
        {{Reason::notSelected, "\u00E9"}, {0x01, 0x00, 0x02, 0xC3, 0xA9}},
        {{Reason::unknown, "x"}, {0x00, 0x00, 0x01, 'x'}},
    };
    for (const auto& [decline, wire] : cases) {
        SCOPED_TRACE(toHex(wire));
        EXPECT_EQ(decline.encoded(), wire);
        EXPECT_EQ(PairingDecline::decode(wire), decline);
    }
}

TEST(PairingDecline, NameLongerThanTheLengthFieldIsCut) {
    // 35,000 two-byte characters: the cut at 65,535 bytes splits the last one.
    std::string name;
    for (int i = 0; i < 35'000; ++i) name += "\u00E9";
    ASSERT_EQ(name.size(), 70'000u);
    auto wire = PairingDecline{Reason::notSelected, name}.encoded();
    ASSERT_EQ(wire.size(), 3u + 65'535u);
    EXPECT_EQ((Bytes(wire.begin(), wire.begin() + 3)), (Bytes{0x01, 0xFF, 0xFF}));
    EXPECT_EQ(std::string(wire.begin() + 3, wire.end()), name.substr(0, 65'535));

    auto decoded = PairingDecline::decode(wire);
    ASSERT_TRUE(decoded);
    std::string expected;
    for (int i = 0; i < 32'767; ++i) expected += "\u00E9";
    expected += "\uFFFD";
    EXPECT_EQ(decoded->selectedPeerName, expected);
}

TEST(PairingDecline, DecodeLengthsAndReasons) {
    struct Case { const char* what; Bytes wire; std::optional<PairingDecline> decoded; };
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"two bytes", {0x01, 0x00}, std::nullopt},
        {"name one byte short", {0x01, 0x00, 0x05, 'S', 't', 'u', 'd'}, std::nullopt},
        {"length read big-endian", concat({0x01, 0x01, 0x00}, Bytes(255, 'a')), std::nullopt},
        {"trailing byte ignored", {0x01, 0x00, 0x05, 'S', 't', 'u', 'd', 'i', 'o'},
         PairingDecline{Reason::notSelected, "Studi"}},
        {"reason 7 reads as unknown", {0x07, 0x00, 0x00}, PairingDecline{Reason::unknown, ""}},
        {"reason 255 reads as unknown", {0xFF, 0x00, 0x01, 'x'}, PairingDecline{Reason::unknown, "x"}},
        {"reason 2", {0x02, 0x00, 0x00, 0x09}, PairingDecline{Reason::updateRequired, ""}},
    };
    for (const auto& [what, wire, decoded] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(PairingDecline::decode(wire), decoded);
    }
}

TEST(PairingDecline, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    struct Case { Bytes name; std::string text; };
    const Case cases[] = {
        {{'A', 0xE2, 0x82, 'B'}, "A\uFFFDB"},            // truncated three-byte sequence
        {{0xFF, 'C'}, "\uFFFDC"},                        // never a lead byte
        {{0xC0, 0x80}, "\uFFFD\uFFFD"},                  // overlong NUL
        {{0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},      // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {{0xF0, 0x9F, 0x98}, "\uFFFD"},                  // cut four-byte sequence
        {{0xF0, 0x9F, 0x98, 0x80, 0x80}, "\U0001F600\uFFFD"},
        {{'a', 0x00, 'b'}, std::string("a\0b", 3)},         // NUL is valid and kept
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(toHex(name));
        Bytes wire{0x01, 0x00, std::uint8_t(name.size())};
        wire.insert(wire.end(), name.begin(), name.end());
        auto decoded = PairingDecline::decode(wire);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->selectedPeerName, text);
    }
}

TEST(PairingDeclineFrame, BuildsAndReadsOnlyPairingDeclinedFrames) {
    PairingDecline decline{Reason::notSelected, "Studio"};
    auto frame = pairingDeclinedFrame(decline);
    EXPECT_EQ(frame.kind, LinkFrame::Kind::pairingDeclined);
    EXPECT_EQ(frame.payload, (Bytes{0x01, 0x00, 0x06, 'S', 't', 'u', 'd', 'i', 'o'}));
    EXPECT_EQ(pairingDecline(frame), decline);

    EXPECT_EQ(pairingDecline(LinkFrame(LinkFrame::Kind::hello, decline.encoded())), std::nullopt);
    EXPECT_EQ(pairingDecline(LinkFrame(LinkFrame::Kind::pairingDeclined, Bytes{0x01, 0x00})), std::nullopt);
}

}  // namespace
}  // namespace orvane::link

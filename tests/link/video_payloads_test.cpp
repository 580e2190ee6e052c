#include "link/video_payloads.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::link {
namespace {

using Kind = LinkFrame::Kind;

TEST(VideoParameterSets, EncodesCountThenLengthPrefixedSets) {
    const VideoParameterSets sets{{Bytes{0x40, 0x01}, Bytes{}, Bytes{0x42, 0x01, 0x01}}};
    const Bytes wire{0x03,                                        //
                     0x00, 0x00, 0x00, 0x02, 0x40, 0x01,          //
                     0x00, 0x00, 0x00, 0x00,                      //
                     0x00, 0x00, 0x00, 0x03, 0x42, 0x01, 0x01};
    EXPECT_EQ(sets.encoded(), wire);
    EXPECT_EQ(VideoParameterSets{}.encoded(), Bytes{0x00});

    const LinkFrame frame = videoFormatFrame(sets);
    EXPECT_EQ(frame.kind, Kind::videoFormat);
    EXPECT_EQ(frame.payload, wire);
}

TEST(VideoParameterSets, Decode) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<VideoParameterSets> expected;
    };
    const Case cases[] = {
        {"empty payload", Bytes{}, std::nullopt},
        {"count 0 needs no sets", Bytes{0x00}, VideoParameterSets{}},
        {"count 0 ignores what follows", Bytes{0x00, 0xFF}, VideoParameterSets{}},
        {"count 9", Bytes{0x09}, std::nullopt},
        // Nine whole empty sets: only the count can refuse them.
        {"count 9 with nine sets", Bytes{0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         std::nullopt},
        {"count 255", Bytes{0xFF, 0, 0, 0, 0}, std::nullopt},
        {"length cut short", Bytes{0x01, 0x00, 0x00, 0x00}, std::nullopt},
        {"set one byte short", Bytes{0x01, 0x00, 0x00, 0x00, 0x02, 0xAA}, std::nullopt},
        {"trailing byte ignored", Bytes{0x01, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0xCC},
         VideoParameterSets{{Bytes{0xAA, 0xBB}}}},
        {"empty set allowed", Bytes{0x01, 0x00, 0x00, 0x00, 0x00}, VideoParameterSets{{Bytes{}}}},
        {"second set missing", Bytes{0x02, 0x00, 0x00, 0x00, 0x01, 0xAA}, std::nullopt},
        // Lengths are unsigned: a top bit set means a huge set, cut short, not a negative one.
        {"length 2^31 + 1", Bytes{0x01, 0x80, 0x00, 0x00, 0x01, 0xAA}, std::nullopt},
        {"length 2^32 - 1", Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoParameterSets::decode(c.bytes), c.expected) << c.what;
    }
}

TEST(VideoParameterSets, RoundTripsUpToEightSetsAndDropsTheNinth) {
    VideoParameterSets nine;
    for (std::uint8_t i = 0; i < 9; ++i) nine.sets.push_back(Bytes(i, static_cast<std::uint8_t>(0xA0 + i)));

    const Bytes wire = nine.encoded();
    EXPECT_EQ(wire[0], 8);
    VideoParameterSets firstEight{{nine.sets.begin(), nine.sets.begin() + 8}};
    EXPECT_EQ(wire, firstEight.encoded());
    EXPECT_EQ(VideoParameterSets::decode(wire), firstEight);

    for (std::size_t n = 0; n <= 8; ++n) {
        VideoParameterSets sets{{nine.sets.begin(), nine.sets.begin() + static_cast<std::ptrdiff_t>(n)}};
        EXPECT_EQ(VideoParameterSets::decode(sets.encoded()), sets) << n;
    }
}

TEST(EncodedVideoFrame, WireLayout) {
    const EncodedVideoFrame frame{true, 0x0102030405060708, 600, Bytes{0x00, 0x00, 0x00, 0x01, 0x26}};
    const Bytes wire{0x01,                                            // flags
                     0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // pts value
                     0x00, 0x00, 0x02, 0x58,                          // timescale
                     0x00, 0x00, 0x00, 0x01, 0x26};                   // NAL units
    EXPECT_EQ(frame.encoded(), wire);
    EXPECT_EQ(EncodedVideoFrame::decode(wire), frame);

    const LinkFrame linkFrame = videoFrameFrame(frame);
    EXPECT_EQ(linkFrame.kind, Kind::videoFrame);
    EXPECT_EQ(linkFrame.payload, wire);

    // Negative values are two's complement; a non-keyframe writes flags 0.
    const EncodedVideoFrame negative{false, -2, -1, {}};
    EXPECT_EQ(negative.encoded(), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(EncodedVideoFrame, Decode) {
    const Bytes header{0x00, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0, 0, 0x75, 0x30};  // pts 42 at 30000
    auto withFlags = [&](std::uint8_t flags) {
        Bytes b = header;
        b[0] = flags;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<EncodedVideoFrame> expected;
    };
    const Case cases[] = {
        {"empty", Bytes{}, std::nullopt},
        {"twelve bytes", Bytes(header.begin(), header.end() - 1), std::nullopt},
        {"header only gives empty NAL units", header, EncodedVideoFrame{false, 42, 30000, {}}},
        {"flags 0x03 is a keyframe", withFlags(0x03), EncodedVideoFrame{true, 42, 30000, {}}},
        {"flags 0x02 is not", withFlags(0x02), EncodedVideoFrame{false, 42, 30000, {}}},
        {"flags 0xFF is a keyframe", withFlags(0xFF), EncodedVideoFrame{true, 42, 30000, {}}},
        {"zero timescale is not judged here", Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xEE},
         EncodedVideoFrame{true, 1, 0, {0xEE}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodedVideoFrame::decode(c.bytes), c.expected) << c.what;
    }

    for (const auto& frame : {EncodedVideoFrame{}, EncodedVideoFrame{true, std::numeric_limits<std::int64_t>::min(),
                                                                     std::numeric_limits<std::int32_t>::max(),
                                                                     Bytes(1000, 0x5A)}}) {
        EXPECT_EQ(EncodedVideoFrame::decode(frame.encoded()), frame);
    }
}

TEST(EncodedVideoFrame, KeyframeTestsLookOnlyAtTheFirstByteOfAVideoFrame) {
    struct Case {
        Bytes payload;
        bool keyframe;
    };
    const Case cases[] = {
        {Bytes{}, false},
        {Bytes{0x01}, true},  // too short to decode, still answered
        {Bytes{0x02}, false},
        {Bytes{0x03, 0xFF}, true},
        {EncodedVideoFrame{true, 1, 1, {}}.encoded(), true},
        {EncodedVideoFrame{false, 1, 1, {0x01}}.encoded(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodedVideoFrame::isKeyframeEncoded(c.payload), c.keyframe) << toHex(c.payload);
        EXPECT_EQ(isVideoKeyframe(LinkFrame(Kind::videoFrame, c.payload)), c.keyframe) << toHex(c.payload);
    }
    // Only videoFrame frames can be keyframes, whatever their payload.
    for (Kind other : {Kind::videoFormat, Kind::sealed, Kind::orientation}) {
        EXPECT_FALSE(isVideoKeyframe(LinkFrame(other, Bytes{0x01, 0x00})));
    }
}

TEST(OrientationFrames, WriterKeepsTheTwoLowBits) {
    struct Case {
        int quarterTurns;
        std::uint8_t byte;
    };
    for (auto [turns, byte] : {Case{0, 0}, Case{3, 3}, Case{5, 1}, Case{6, 2}, Case{-1, 3}, Case{-4, 0},
                               Case{std::numeric_limits<int>::min(), 0}, Case{std::numeric_limits<int>::max(), 3}}) {
        const LinkFrame frame = orientationFrame(turns);
        EXPECT_EQ(frame.kind, Kind::orientation);
        EXPECT_EQ(frame.payload, Bytes{byte}) << turns;
        EXPECT_EQ(orientationQuarterTurns(frame), byte) << turns;
    }
}

TEST(OrientationFrames, ReaderTakesTheFirstByteWhenItIsAQuarterTurnCount) {
    struct Case {
        Bytes payload;
        std::optional<int> turns;
    };
    const Case cases[] = {
        {Bytes{}, std::nullopt}, {Bytes{0x00}, 0},          {Bytes{0x03}, 3},
        {Bytes{0x04}, std::nullopt}, {Bytes{0xFF}, std::nullopt}, {Bytes{0x02, 0x09}, 2},
    };
    for (const auto& c : cases) {
        // The kind is the caller's to check.
        EXPECT_EQ(orientationQuarterTurns(LinkFrame(Kind::ping, c.payload)), c.turns) << toHex(c.payload);
    }
}

TEST(OrientationFrames, SubscribeIsOneSharedEmptyFrame) {
    const LinkFrame& frame = orientationSubscribeFrame();
    EXPECT_EQ(frame, LinkFrame(Kind::orientationSubscribe, Bytes{}));
    EXPECT_EQ(&frame, &orientationSubscribeFrame());
}

}  // namespace
}  // namespace orvane::link

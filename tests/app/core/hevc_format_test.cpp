#include "app/core/hevc_format.hpp"

#include "tests/app/core/hevc_fixture.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

namespace status = hevc_format_status;

TEST(HevcRbsp, RemovesEmulationPreventionBytes) {
    struct Case {
        Bytes escaped;
        Bytes rbsp;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x00, 0x03}, {0x00, 0x00}},               // at the very end
        {{0x00, 0x03, 0x01}, {0x00, 0x03, 0x01}},         // one zero is not enough
        {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00}},   // any run of two or more zeros
        {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},   // the second 03 is data
        {{0x12, 0x34}, {0x12, 0x34}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(hevc::unescapeRbsp(c.escaped), c.rbsp) << toHex(c.escaped);
}

TEST(HevcBitReader, ReadsFixedAndExpGolombCodes) {
    // 1 | 010 | 011 | 00100 | 00101 | 0001000 | 1 then padding:
    // ue 0, 1, 2, 3, 4, 7; se of the same codes 0, 1, -1, 2, -2, 4.
    const Bytes bits{0b10100110, 0b01000010, 0b10001000, 0b10000000};
    hevc::BitReader ue(bits);
    for (std::uint32_t expected : {0u, 1u, 2u, 3u, 4u, 7u}) EXPECT_EQ(ue.ue(), expected);
    EXPECT_TRUE(ue.flag());
    EXPECT_TRUE(ue.ok());

    hevc::BitReader se(bits);
    for (std::int32_t expected : {0, 1, -1, 2, -2, 4}) EXPECT_EQ(se.se(), expected);
    EXPECT_TRUE(se.ok());

    hevc::BitReader fixed(bits);
    EXPECT_EQ(fixed.bits(4), 0b1010u);
    EXPECT_EQ(fixed.bits(12), 0b011001000010u);
    EXPECT_EQ(fixed.bits(16), 0x8880u);
    EXPECT_TRUE(fixed.ok());
    EXPECT_EQ(fixed.bits(1), 0u);
    EXPECT_FALSE(fixed.ok());
}

TEST(HevcBitReader, FailsPastTheEndAndOnOverlongCodes) {
    const Bytes zeros(5, 0x00);  // 40 zero bits: no Exp-Golomb code ends in them
    hevc::BitReader overlong(zeros);
    EXPECT_EQ(overlong.ue(), 0u);
    EXPECT_FALSE(overlong.ok());

    // 31 leading zeros is the longest code that fits 32 bits: 2^32 - 2.
    const Bytes longest{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE};
    hevc::BitReader top(longest);
    EXPECT_EQ(top.ue(), 0xFFFFFFFEu);
    EXPECT_TRUE(top.ok());

    const Bytes shortCode{0b00000001};  // 7 zeros, the 1, and then 7 bits missing
    hevc::BitReader past(shortCode);
    past.ue();
    EXPECT_FALSE(past.ok());
    EXPECT_EQ(past.bits(1), 0u);  // stays failed
}

TEST(HevcFormat, BuildsAnnexBExtradataAndReadsTheSequenceSet) {
    struct Case {
        int width, height, bitDepth;
    };
    for (const Case c : {Case{320, 180, 8}, Case{320, 180, 10}, Case{1080, 1920, 8}, Case{1920, 1080, 10}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << c.bitDepth << "-bit");
        orvane::fixtures::HevcFixtureOptions options;
        options.width = c.width;
        options.height = c.height;
        options.bitDepth = c.bitDepth;
        options.frames = 1;
        options.preset = "ultrafast";
        const auto fixture = orvane::fixtures::makeHevcFixture(options);
        const auto& sets = fixture.parameterSets;

        const auto built = HevcFormat::fromParameterSets(sets);
        ASSERT_TRUE(std::holds_alternative<HevcFormat>(built));
        const auto& format = std::get<HevcFormat>(built);
        // Sizes that are no multiple of the coding block (180) come through the conformance window.
        EXPECT_EQ(format.width(), c.width);
        EXPECT_EQ(format.height(), c.height);
        EXPECT_EQ(format.bitDepth(), c.bitDepth);
        EXPECT_EQ(format.chromaFormat(), 1);
        EXPECT_EQ(format.parameterSets(), sets);

        Bytes extradata;
        for (const Bytes& set : sets) {
            extradata.insert(extradata.end(), {0x00, 0x00, 0x00, 0x01});
            extradata.insert(extradata.end(), set.begin(), set.end());
        }
        EXPECT_EQ(format.extradata(), extradata);
        const ByteView pps = format.pictureParameterSet();
        EXPECT_EQ(Bytes(pps.begin(), pps.end()), sets[2]);
    }
}

TEST(HevcFormat, KeepsTheOrderGivenAndFindsThePpsAnywhere) {
    const auto& sets = orvane::fixtures::smallHevcFixture(8, true).parameterSets;
    const Bytes sei{0x4E, 0x01, 0x05, 0x01, 0x00, 0x80};  // a prefix SEI beside the sets
    const std::vector<Bytes> reordered{sets[2], sei, sets[0], sets[1]};
    const auto built = HevcFormat::fromParameterSets(reordered);
    ASSERT_TRUE(std::holds_alternative<HevcFormat>(built));
    const auto& format = std::get<HevcFormat>(built);
    EXPECT_EQ(format.parameterSets(), reordered);
    const ByteView pps = format.pictureParameterSet();
    EXPECT_EQ(Bytes(pps.begin(), pps.end()), sets[2]);
    const Bytes& extradata = format.extradata();
    ASSERT_GE(extradata.size(), 4 + sets[2].size());
    EXPECT_EQ(Bytes(extradata.begin() + 4, extradata.begin() + 4 + std::ptrdiff_t(sets[2].size())), sets[2]);
}

TEST(HevcFormat, RejectsBrokenSets) {
    const auto& good = orvane::fixtures::smallHevcFixture(8, true).parameterSets;
    const Bytes& vps = good[0];
    const Bytes& sps = good[1];
    const Bytes& pps = good[2];
    Bytes forbidden = pps;
    forbidden[0] |= 0x80;
    const Bytes cutSps(sps.begin(), sps.begin() + 8);
    Bytes hugeSps{0x42, 0x01};  // header only, then nothing a reader could use
    hugeSps.insert(hugeSps.end(), 40, 0x00);

    struct Case {
        const char* what;
        std::vector<Bytes> sets;
        std::int32_t status;
    };
    const Case cases[] = {
        {"no sets", {}, status::missingParameterSet},
        {"no VPS", {sps, pps}, status::missingParameterSet},
        {"no SPS", {vps, pps}, status::missingParameterSet},
        {"no PPS", {vps, sps}, status::missingParameterSet},
        {"two PPS, no SPS", {vps, pps, pps}, status::missingParameterSet},
        {"an empty set", {vps, sps, pps, Bytes{}}, status::invalidParameterSet},
        {"forbidden bit set", {vps, sps, forbidden}, status::invalidParameterSet},
        {"SPS cut short", {vps, cutSps, pps}, status::unreadableSequenceSet},
        {"SPS header only", {vps, Bytes{0x42, 0x01}, pps}, status::unreadableSequenceSet},
        {"SPS of zeros", {vps, hugeSps, pps}, status::unreadableSequenceSet},
    };
    for (const auto& c : cases) {
        const auto built = HevcFormat::fromParameterSets(c.sets);
        ASSERT_TRUE(std::holds_alternative<std::int32_t>(built)) << c.what;
        EXPECT_EQ(std::get<std::int32_t>(built), c.status) << c.what;
    }
}

}  // namespace
}  // namespace orvane::app

// The frame counter survives HEVC at the sizes the link streams, reads back from
// turned BGRA pictures, and a damaged picture reads as no counter at all.

#include "tools/hevc_test_decoder.hpp"
#include "tools/orvane-phone/frame_counter_pattern.hpp"
#include "tools/orvane-phone/synthetic_camera.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orvane::tools {
namespace {

struct I420Buffer {
    I420Buffer(int w, int h)
        : width(w), height(h), y(static_cast<std::size_t>(w) * h), u(chroma(w, h)), v(chroma(w, h)) {}
    static std::size_t chroma(int w, int h) { return static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2); }
    I420View view() { return {width, height, y.data(), width, u.data(), (width + 1) / 2, v.data(), (width + 1) / 2}; }
    int width, height;
    std::vector<std::uint8_t> y, u, v;
};

// Full-range grey BGRA of the luma, turned `turns` quarter turns clockwise.
std::vector<std::uint8_t> turnedBGRA(const I420Buffer& p, int turns, int& outW, int& outH) {
    outW = turns % 2 ? p.height : p.width;
    outH = turns % 2 ? p.width : p.height;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(outW) * outH * 4);
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const int luma = std::clamp((p.y[y * p.width + x] - 16) * 255 / 219, 0, 255);
            int bx = x, by = y;
            if (turns == 1) bx = p.height - 1 - y, by = x;
            if (turns == 2) bx = p.width - 1 - x, by = p.height - 1 - y;
            if (turns == 3) bx = y, by = p.width - 1 - x;
            auto* px = &out[(static_cast<std::size_t>(by) * outW + bx) * 4];
            px[0] = px[1] = px[2] = static_cast<std::uint8_t>(luma);
            px[3] = 255;
        }
    }
    return out;
}

TEST(FrameCounterPattern, SurvivesAnHevcRoundTripAt720p) {
    // Counters with every bit pattern that matters: all clear, all set,
    // alternating, and the wrap from 0xFFFF to 0.
    const std::vector<std::uint32_t> counters = {0, 1, 0xFFFF, 0xAAAA, 0x5555, 0x10000, 0x8001, 1234, 1235, 1236};
    HevcEncoder encoder({1280, 720, 30});
    test::HevcTestDecoder decoder;
    std::vector<std::uint16_t> read;
    for (const auto counter : counters) {
        FrameCounterPattern::paint(counter, encoder.picture());
        for (const auto& unit : encoder.encode(false)) {
            if (unit.parameterSets) decoder.configure(*unit.parameterSets);
            for (const auto& picture : decoder.decode(unit.nalUnits, unit.parameterSets.has_value())) {
                ASSERT_EQ(picture.width, 1280);
                ASSERT_EQ(picture.height, 720);
                const auto value = FrameCounterPattern::readLuma(picture.y.data(), picture.width, picture.width,
                                                                 picture.height);
                ASSERT_TRUE(value) << "frame " << read.size() << " read as damaged";
                read.push_back(*value);
            }
        }
    }
    std::vector<std::uint16_t> expected;
    for (const auto c : counters) expected.push_back(static_cast<std::uint16_t>(c));
    EXPECT_EQ(read, expected);
}

TEST(FrameCounterPattern, ReadsTurnedPicturesOfOddWidths) {
    struct Row {
        int width, height, turns;
        std::uint32_t counter;
    };
    const Row rows[] = {
        {1280, 720, 0, 0xBEEF}, {1280, 720, 1, 0x0F0F}, {1920, 1080, 2, 0x8000},
        {1280, 720, 3, 0x0001}, {722, 1282, 1, 0x7FFE},  // 722 / 16 leaves two columns over
        {32, 66, 3, 0xFFFF},                             // the smallest picture that fits
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " turned " << row.turns);
        I420Buffer picture(row.width, row.height);
        FrameCounterPattern::paint(row.counter, picture.view());
        int w = 0, h = 0;
        const auto bgra = turnedBGRA(picture, row.turns, w, h);
        EXPECT_EQ(FrameCounterPattern::readBGRA(bgra.data(), w * 4, w, h, row.turns),
                  static_cast<std::uint16_t>(row.counter));
        // Read without knowing the turn, a turned picture is not mistaken for a counter.
        if (row.turns % 2) {
            EXPECT_FALSE(FrameCounterPattern::readBGRA(bgra.data(), w * 4, w, h, 0));
        }
    }
}

TEST(FrameCounterPattern, DamagedOrTooSmallPicturesReadAsNothing) {
    I420Buffer picture(640, 360);
    FrameCounterPattern::paint(0x1234, picture.view());
    ASSERT_EQ(FrameCounterPattern::readLuma(picture.y.data(), 640, 640, 360), 0x1234);

    struct Row {
        const char* what;
        int block, row;
        std::uint8_t value;
    };
    const Row damage[] = {
        {"a block gone grey", 3, 0, 128},
        {"an inverted block that agrees with its bit", 5, 1, 16},  // bit 5 of 0x1234 is 0
        {"a bit flipped", 0, 0, 235},
    };
    for (const auto& d : damage) {
        SCOPED_TRACE(d.what);
        auto copy = picture;
        for (int y = d.row * 32; y < (d.row + 1) * 32; ++y) {
            std::fill_n(copy.y.begin() + y * 640 + d.block * 40, 40, d.value);
        }
        EXPECT_FALSE(FrameCounterPattern::readLuma(copy.y.data(), 640, 640, 360));
    }
    EXPECT_FALSE(FrameCounterPattern::readLuma(picture.y.data(), 640, 640, 65)) << "too short";
    EXPECT_FALSE(FrameCounterPattern::readLuma(picture.y.data(), 640, 31, 360)) << "too narrow";
}

}  // namespace
}  // namespace orvane::tools

#include "app/core/hevc_threading.hpp"

#include "tests/app/core/hevc_fixture.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

// Writes the fields of a picture parameter set the way an encoder does, up to the two
// flags and a stop bit, with emulation-prevention bytes and the NAL header.
class PpsWriter {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void flag(bool value) { bit(value); }
    void ue(std::uint32_t value) {
        const std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        bits(0, length);
        bits(static_cast<std::uint32_t>(code), length + 1);
    }
    void se(std::int32_t value) { ue(value > 0 ? std::uint32_t(2 * value - 1) : std::uint32_t(-2 * value)); }

    Bytes nalUnit() {
        bit(1);  // rbsp_stop_one_bit
        while (bitCount_ % 8 != 0) bit(0);
        Bytes out{0x44, 0x01};  // NAL type 34, layer 0, temporal id 0
        int zeros = 0;
        for (std::uint8_t b : rbsp_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(0x03);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(std::uint32_t b) {
        if (bitCount_ % 8 == 0) rbsp_.push_back(0);
        if (b) rbsp_.back() |= std::uint8_t(0x80 >> (bitCount_ % 8));
        ++bitCount_;
    }
    Bytes rbsp_;
    std::size_t bitCount_ = 0;
};

struct PpsFields {
    bool tiles = false;
    bool wavefronts = false;
    std::uint32_t ppsId = 0;
    bool cuQpDelta = false;
    std::uint32_t cuQpDeltaDepth = 0;
    std::int32_t initQpMinus26 = 0;
    std::int32_t cbQpOffset = 0;
    std::int32_t crQpOffset = 0;
    bool otherFlags = false;  // every single-bit flag before the two
};

Bytes ppsWith(const PpsFields& f) {
    PpsWriter w;
    w.ue(f.ppsId);
    w.ue(0);                // sps id
    w.flag(f.otherFlags);   // dependent slices
    w.flag(f.otherFlags);   // output flag present
    w.bits(f.otherFlags ? 7 : 0, 3);  // extra slice header bits
    w.flag(f.otherFlags);   // sign data hiding
    w.flag(f.otherFlags);   // cabac init present
    w.ue(2);                // l0 default active - 1
    w.ue(0);                // l1
    w.se(f.initQpMinus26);
    w.flag(f.otherFlags);   // constrained intra
    w.flag(f.otherFlags);   // transform skip
    w.flag(f.cuQpDelta);
    if (f.cuQpDelta) w.ue(f.cuQpDeltaDepth);
    w.se(f.cbQpOffset);
    w.se(f.crQpOffset);
    w.flag(f.otherFlags);   // slice chroma qp offsets
    w.flag(f.otherFlags);   // weighted pred
    w.flag(f.otherFlags);   // weighted bipred
    w.flag(f.otherFlags);   // transquant bypass
    w.flag(f.tiles);
    w.flag(f.wavefronts);
    return w.nalUnit();
}

TEST(PpsParallelism, ReadsTheTwoFlagsBehindEveryEarlierField) {
    struct Case {
        const char* what;
        PpsFields fields;
    };
    const Case cases[] = {
        {"plain", {}},
        {"wavefronts", {.wavefronts = true}},
        {"tiles", {.tiles = true}},
        {"both", {.tiles = true, .wavefronts = true}},
        {"every other flag set, neither", {.otherFlags = true}},
        {"every other flag set, wavefronts", {.wavefronts = true, .otherFlags = true}},
        {"cu qp delta with a depth", {.tiles = true, .cuQpDelta = true, .cuQpDeltaDepth = 3}},
        {"negative qp values", {.wavefronts = true, .initQpMinus26 = -26, .cbQpOffset = -12, .crQpOffset = 12}},
        // A long code whose zero bits the writer has to escape with 00 00 03 (checked below).
        {"escaped zeros", {.wavefronts = true, .cuQpDelta = true, .cuQpDeltaDepth = (1u << 22) - 1}},
    };
    for (const auto& c : cases) {
        const Bytes pps = ppsWith(c.fields);
        if (c.fields.cuQpDeltaDepth == (1u << 22) - 1) {
            EXPECT_NE(toHex(pps).find("000003"), std::string::npos);
        }
        EXPECT_EQ(ppsParallelism(pps), (PpsParallelism{c.fields.tiles, c.fields.wavefronts}))
            << c.what << ": " << toHex(pps);
    }
}

TEST(PpsParallelism, ReadsWhatX265Wrote) {
    const auto& wavefronts = fixtures::smallHevcFixture(8, true).parameterSets[2];
    const auto& plain = fixtures::smallHevcFixture(8, false).parameterSets[2];
    EXPECT_EQ(ppsParallelism(wavefronts), (PpsParallelism{false, true}));
    EXPECT_EQ(ppsParallelism(plain), (PpsParallelism{false, false}));
}

TEST(PpsParallelism, AbsentWhenItDoesNotParseThatFar) {
    const Bytes full = ppsWith({.wavefronts = true});
    const Bytes cut(full.begin(), full.begin() + 3);
    for (const Bytes& pps : {Bytes{}, Bytes{0x44, 0x01}, cut, ppsWith({.wavefronts = true, .ppsId = 64})}) {
        EXPECT_EQ(ppsParallelism(pps), std::nullopt) << toHex(pps);
    }
}

TEST(HevcThreading, SliceThreadsWhenThePictureAllowsThemElseFewFrameThreads) {
    using T = HevcThreadType;
    const Bytes plain = ppsWith({});
    const Bytes wavefronts = ppsWith({.wavefronts = true});
    const Bytes tiles = ppsWith({.tiles = true});
    const Bytes both = ppsWith({.tiles = true, .wavefronts = true});
    const Bytes unreadable{0x44, 0x01};
    struct Case {
        const char* what;
        const Bytes& pps;
        int width, height;
        HevcThreading expected;
    };
    const Case cases[] = {
        {"plain small", plain, 320, 180, {T::frame, 2, false}},
        {"plain 1080p", plain, 1920, 1080, {T::frame, 2, false}},
        {"plain 1080p portrait", plain, 1080, 1920, {T::frame, 2, false}},
        {"plain one row above 1080p", plain, 1920, 1081, {T::frame, 4, false}},
        {"plain 1440p", plain, 2560, 1440, {T::frame, 4, false}},
        {"plain 4K", plain, 3840, 2160, {T::frame, 4, false}},
        {"wavefronts small", wavefronts, 320, 180, {T::slice, 4, true}},
        {"wavefronts 1080p", wavefronts, 1920, 1080, {T::slice, 4, true}},
        {"wavefronts 4K", wavefronts, 3840, 2160, {T::slice, 8, true}},
        {"tiles 1080p", tiles, 1920, 1080, {T::slice, 4, true}},
        {"tiles 4K portrait", tiles, 2160, 3840, {T::slice, 8, true}},
        {"both 4K", both, 3840, 2160, {T::slice, 8, true}},
        {"unreadable 1080p", unreadable, 1920, 1080, {T::frame, 2, false}},
        {"unreadable 4K", unreadable, 3840, 2160, {T::frame, 4, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hevcThreading(c.pps, c.width, c.height), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace orvane::app

// The camera's encoder output as the link carries it, and the camera's thread:
// format first, keyframes, following a new format, stopping.

#include "tools/hevc_test_decoder.hpp"
#include "tools/orvane-phone/frame_counter_pattern.hpp"
#include "tools/orvane-phone/synthetic_camera.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::tools {
namespace {

using namespace std::chrono_literals;

TEST(HevcEncoder, AnnexBBecomesParameterSetsAndLengthPrefixedUnits) {
    struct Row {
        const char* what;
        Bytes stream;
        std::optional<std::vector<Bytes>> sets;
        bool keyframe;
        Bytes nalUnits;
    };
    const std::vector<Row> rows = {
        {"an IDR picture behind its VPS, SPS, PPS and an access unit delimiter",
         {0, 0, 0, 1, 0x46, 0x01, 0x50,  // AUD (35)
          0, 0, 0, 1, 0x40, 0x01, 0xAA,  // VPS (32)
          0, 0, 1, 0x42, 0x01, 0xBB,     // SPS (33)
          0, 0, 1, 0x44, 0x01, 0xCC,     // PPS (34)
          0, 0, 0, 1, 0x26, 0x01, 0xDD, 0xEE},  // IDR_W_RADL (19)
         std::vector<Bytes>{{0x40, 0x01, 0xAA}, {0x42, 0x01, 0xBB}, {0x44, 0x01, 0xCC}},
         true,
         {0, 0, 0, 4, 0x26, 0x01, 0xDD, 0xEE}},
        {"two trailing slices, the first ending in a zero byte of the next 4-byte start code",
         {0, 0, 1, 0x02, 0x01, 0xF0, 0, 0, 0, 1, 0x02, 0x01, 0xF1},
         std::nullopt,
         false,
         {0, 0, 0, 3, 0x02, 0x01, 0xF0, 0, 0, 0, 3, 0x02, 0x01, 0xF1}},
        {"a CRA picture (21) is a keyframe too", {0, 0, 1, 0x2A, 0x01, 0x11}, std::nullopt, true,
         {0, 0, 0, 3, 0x2A, 0x01, 0x11}},
        {"no start code at all", {0x26, 0x01, 0xDD}, std::nullopt, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto unit = HevcEncoder::fromAnnexB(row.stream);
        ASSERT_EQ(unit.parameterSets.has_value(), row.sets.has_value());
        if (row.sets) {
            EXPECT_EQ(unit.parameterSets->sets, *row.sets);
        }
        EXPECT_EQ(unit.isKeyframe, row.keyframe);
        EXPECT_EQ(unit.nalUnits, row.nalUnits);
    }
}

TEST(HevcEncoder, KeyframeEverySecondWithParameterSetsAndOnRequest) {
    const int fps = 10;
    HevcEncoder encoder({320, 180, fps});
    std::vector<int> keyframes, withSets;
    for (int i = 0; i < 2 * fps + 5; ++i) {
        FrameCounterPattern::paint(static_cast<std::uint32_t>(i), encoder.picture());
        const auto units = encoder.encode(i == 23);
        ASSERT_EQ(units.size(), 1u) << "zero latency: one access unit per picture";
        if (units[0].isKeyframe) keyframes.push_back(i);
        if (units[0].parameterSets) {
            withSets.push_back(i);
            EXPECT_EQ(units[0].parameterSets->sets.size(), 3u) << "VPS, SPS, PPS";
        }
    }
    EXPECT_EQ(keyframes, (std::vector<int>{0, 10, 20, 23}));
    EXPECT_EQ(withSets, keyframes);
}

// What a sink saw, with a wait for enough of it.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<link::LinkFrame> frames;

    void add(const link::LinkFrame& f) {
        std::lock_guard lock(mutex);
        frames.push_back(f);
        changed.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return frames.size() >= count; });
    }
    std::vector<link::LinkFrame> snapshot() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

TEST(SyntheticCamera, StreamsFormatThenCountingFramesAndFollowsANewFormat) {
    Recorder sink;
    std::vector<std::string> errors;
    SyntheticCamera camera([&](const link::LinkFrame& f) { sink.add(f); },
                           [&](const std::string& e) { errors.push_back(e); });
    camera.configure({320, 180, 30});
    ASSERT_TRUE(sink.waitFor(8));
    camera.configure({640, 360, 30});
    const auto switched = sink.snapshot().size();
    ASSERT_TRUE(sink.waitFor(switched + 6));
    camera.stop();
    const auto frames = sink.snapshot();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.snapshot().size(), frames.size()) << "a frame after stop()";
    EXPECT_TRUE(errors.empty());

    ASSERT_EQ(frames[0].kind, link::LinkFrame::Kind::videoFormat);
    ASSERT_TRUE(link::isVideoKeyframe(frames[1]));
    test::HevcTestDecoder decoder;
    std::optional<std::int64_t> lastPts;
    std::optional<std::uint16_t> lastCounter;
    std::vector<int> widths;
    bool setsPending = false;
    for (const auto& frame : frames) {
        if (frame.kind == link::LinkFrame::Kind::videoFormat) {
            decoder.configure(*link::VideoParameterSets::decode(frame.payload));
            setsPending = true;
            continue;
        }
        ASSERT_EQ(frame.kind, link::LinkFrame::Kind::videoFrame);
        const auto video = link::EncodedVideoFrame::decode(frame.payload);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->isKeyframe, setsPending) << "a videoFormat frame comes before every keyframe, only then";
        EXPECT_EQ(video->ptsTimescale, SyntheticCamera::timescale);
        if (lastPts) {
            EXPECT_GT(video->ptsValue, *lastPts);
        }
        lastPts = video->ptsValue;
        for (const auto& picture : decoder.decode(video->nalUnits, setsPending)) {
            widths.push_back(picture.width);
            const auto counter =
                FrameCounterPattern::readLuma(picture.y.data(), picture.width, picture.width, picture.height);
            ASSERT_TRUE(counter);
            if (lastCounter) {
                EXPECT_GT(*counter, *lastCounter) << "the counter runs on across the format change";
            }
            lastCounter = counter;
        }
        setsPending = false;
    }
    EXPECT_EQ(widths.front(), 320);
    EXPECT_EQ(widths.back(), 640);
}

TEST(SyntheticCamera, RefusesFormatsItCannotEncode) {
    const link::StreamConfig bad[] = {
        {1281, 720, 30}, {1280, 719, 30}, {1280, 720, 0},  {1280, 720, 121},
        {8194, 720, 30}, {1280, 64, 30},  {-2, 720, 30},
    };
    SyntheticCamera camera([](const link::LinkFrame&) {}, [](const std::string&) {});
    for (const auto& c : bad) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps);
        EXPECT_TRUE(SyntheticCamera::unsupported(c));
        EXPECT_THROW(camera.configure(c), std::invalid_argument);
    }
    EXPECT_FALSE(camera.config());
    for (const auto& c : link::StreamConfig::all()) EXPECT_FALSE(SyntheticCamera::unsupported(c));
}

}  // namespace
}  // namespace orvane::tools

#include "app/core/ffmpeg_hevc_session.hpp"
#include "app/core/hevc_session.hpp"

#include "platform/oslog/logger.hpp"
#include "tests/app/core/hevc_fixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::app {
namespace {

using namespace std::chrono_literals;

const cm::MediaTime someTime = cm::MediaTime::make(900, 600);

TEST(HevcPacket, RewritesEachLengthToAStartCodeInOneCopy) {
    // An IDR slice of 3 bytes, a prefix SEI of 2, and a trailing slice of 256 (02 01, then 5A).
    Bytes input{0x00, 0x00, 0x00, 0x03, 0x26, 0x01, 0xAF,  //
                0x00, 0x00, 0x00, 0x02, 0x4E, 0x01,        //
                0x00, 0x00, 0x01, 0x00, 0x02, 0x01};
    input.resize(input.size() + 254, 0x5A);

    const auto packet = HevcPacket::fromLengthPrefixed(input, someTime, 7);
    ASSERT_TRUE(packet);
    Bytes expected{0x00, 0x00, 0x00, 0x01, 0x26, 0x01, 0xAF,  //
                   0x00, 0x00, 0x00, 0x01, 0x4E, 0x01,        //
                   0x00, 0x00, 0x00, 0x01, 0x02, 0x01};
    expected.resize(expected.size() + 254, 0x5A);
    const ByteView data = packet->data();
    EXPECT_EQ(Bytes(data.begin(), data.end()), expected);
    EXPECT_NE(data.data(), input.data());
    // libavcodec reads past the end in whole words: the padding after the bytes is zero.
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(data.data()[data.size() + i], 0) << i;
    EXPECT_TRUE(packet->isRandomAccess());
    EXPECT_EQ(packet->presentationTime(), someTime);
    EXPECT_EQ(packet->epoch(), 7u);
    EXPECT_EQ(packet->avPacket()->pts, 900);
}

TEST(HevcPacket, RandomAccessByNalType) {
    struct Case {
        std::uint8_t header;
        bool randomAccess;
    };
    // Types 16 to 23 (BLA, IDR, CRA and the reserved IRAP types) and nothing else.
    const Case cases[] = {{0x02, false}, {0x1E, false}, {0x20, true}, {0x26, true}, {0x2A, true},
                          {0x2E, true},  {0x30, false}, {0x40, false}, {0x4E, false}};
    for (const auto& c : cases) {
        const Bytes wire{0x00, 0x00, 0x00, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00, 0x02, c.header, 0x01};
        const auto packet = HevcPacket::fromLengthPrefixed(wire, someTime, 0);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->isRandomAccess(), c.randomAccess) << int(c.header);
    }
}

TEST(HevcPacket, RefusesLengthsThatDoNotTileTheBytes) {
    struct Case {
        const char* what;
        Bytes wire;
        bool wellFormed;
    };
    const Case cases[] = {
        {"one unit", {0x00, 0x00, 0x00, 0x01, 0x02}, true},
        {"empty", {}, false},
        {"a lone length", {0x00, 0x00, 0x00, 0x00}, false},
        {"length 0 between units", {0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02},
         false},
        {"three bytes", {0x00, 0x00, 0x01}, false},
        {"one byte past the end", {0x00, 0x00, 0x00, 0x03, 0x02, 0x01}, false},
        {"length 2^32 - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01}, false},
        {"length 2^31", {0x80, 0x00, 0x00, 0x00, 0x02, 0x01}, false},
        {"three bytes left over", {0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00}, false},
        {"one byte short of the second length", {0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01}, false},
        {"a byte too many", {0x00, 0x00, 0x00, 0x01, 0x02, 0x01}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HevcPacket::isWellFormed(c.wire), c.wellFormed) << c.what;
        EXPECT_EQ(HevcPacket::fromLengthPrefixed(c.wire, someTime, 0).has_value(), c.wellFormed) << c.what;
    }
}

// Collects what a session reports, and can hold the output thread inside the pool maker
// (called once per picture size, on the output thread) until released.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HevcDecodedFrame> frames;
    bool holdPool = false;
    bool poolHeld = false;
    bool invalidated = false;
    int deliveredAfterInvalidate = 0;

    HevcOutputCallback output() {
        return [this](HevcDecodedFrame frame) {
            std::lock_guard lock(mutex);
            if (invalidated) ++deliveredAfterInvalidate;
            frames.push_back(std::move(frame));
            changed.notify_all();
        };
    }
    PixelBufferPoolMaker poolMaker() {
        return [this](int width, int height) {
            std::unique_lock lock(mutex);
            poolHeld = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !holdPool; });
            poolHeld = false;
            return cv::PixelBufferPool::create(width, height);
        };
    }
    template <typename Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }
    void release() {
        std::lock_guard lock(mutex);
        holdPool = false;
        changed.notify_all();
    }
};

std::unique_ptr<HevcSession> openSession(const fixtures::HevcFixture& fixture, Recorder& recorder) {
    const auto format = std::get<HevcFormat>(HevcFormat::fromParameterSets(fixture.parameterSets));
    auto made = FfmpegHevcSession::create(format, recorder.output(), recorder.poolMaker());
    EXPECT_EQ(made.status, 0);
    return std::move(made.session);
}

HevcPacket packetOf(const link::EncodedVideoFrame& frame, cm::MediaTime time, VideoEpoch epoch,
                    std::optional<std::uint64_t> lastByteAt = std::nullopt) {
    auto packet = HevcPacket::fromLengthPrefixed(frame.nalUnits, time, epoch, lastByteAt);
    EXPECT_TRUE(packet);
    return std::move(*packet);
}

// Each picture comes out with the timescale, epoch and receive stamp its access unit went
// in with, also when frame threads decode several pictures at once.
TEST(FfmpegHevcSession, EveryPictureKeepsItsOwnTimeAndEpoch) {
    for (const bool wavefronts : {true, false}) {
        SCOPED_TRACE(wavefronts ? "slice threads" : "frame threads");
        const auto& fixture = fixtures::smallHevcFixture(8, wavefronts);
        Recorder recorder;
        auto session = openSession(fixture, recorder);
        ASSERT_TRUE(session);
        const auto* ffmpeg = static_cast<FfmpegHevcSession*>(session.get());
        EXPECT_EQ(ffmpeg->threading().type, wavefronts ? HevcThreadType::slice : HevcThreadType::frame);
        const int lag = ffmpeg->threading().type == HevcThreadType::frame ? ffmpeg->threading().threadCount - 1 : 0;

        std::vector<cm::MediaTime> times;
        for (std::size_t i = 0; i < fixture.frames.size(); ++i) {
            const std::int32_t timescale = i % 2 ? 90000 : 600;
            times.push_back(cm::MediaTime::make(std::int64_t(1000 * i + 7), timescale));
            const auto stamp = i % 3 ? std::optional<std::uint64_t>(5'000'000'000 + i) : std::nullopt;
            session->decode(packetOf(fixture.frames[i], times.back(), VideoEpoch(100 + i / 3), stamp));
        }
        const std::size_t expected = fixture.frames.size() - std::size_t(lag);
        ASSERT_TRUE(recorder.waitFor([&] { return recorder.frames.size() >= expected; }));
        session->invalidate();
        ASSERT_EQ(recorder.frames.size(), expected);
        for (std::size_t i = 0; i < expected; ++i) {
            const auto& frame = recorder.frames[i];
            EXPECT_EQ(frame.status, 0) << i;
            ASSERT_TRUE(frame.image) << i;
            EXPECT_EQ(frame.image->width(), 320);
            EXPECT_EQ(frame.image->height(), 180);
            EXPECT_EQ(frame.presentationTime, times[i]) << i;
            EXPECT_EQ(frame.epoch, VideoEpoch(100 + i / 3)) << i;
            EXPECT_EQ(frame.lastByteAt, i % 3 ? std::optional<std::uint64_t>(5'000'000'000 + i) : std::nullopt) << i;
        }
    }
}

TEST(FfmpegHevcSession, FullQueueDropsUntilTheNextRandomAccessUnit) {
    oslog::ScopedLogCapture capture;
    const auto& fixture = fixtures::smallHevcFixture(8, true);  // slice threads: no lag
    Recorder recorder;
    recorder.holdPool = true;
    auto session = openSession(fixture, recorder);
    ASSERT_TRUE(session);

    // The stream over and over (each round starts with its IDR), numbered through the pts.
    std::int64_t number = 0;
    auto submit = [&](std::size_t index) {
        session->decode(packetOf(fixture.frames[index % 8], cm::MediaTime::make(number++, 600), 0));
    };
    submit(0);
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.poolHeld; }));  // the first picture is on the output thread
    // The second is decoded and waits for the converting thread; until it has gone on,
    // the decoding thread takes nothing more from the queue.
    submit(1);
    const auto* ffmpeg = static_cast<FfmpegHevcSession*>(session.get());
    for (int i = 0; i < 2000 && ffmpeg->queuedPackets() != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ffmpeg->queuedPackets(), 0u);
    std::this_thread::sleep_for(20ms);  // decoded and handed over
    const std::size_t queued = FfmpegHevcSession::maxQueuedPackets;
    const std::size_t held = 2 + queued;  // converting, waiting, queued
    // The last seven find the queue full; among them is the next IDR (number 8).
    for (std::size_t i = 2; i < held + 7; ++i) submit(i);
    EXPECT_EQ(ffmpeg->queuedPackets(), queued);
    recorder.release();
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.frames.size() == held; }));

    for (std::size_t i = 3; i < 8; ++i) submit(i);   // room again, but these need the dropped pictures
    for (std::size_t i = 0; i < 8; ++i) submit(i);   // from the next IDR on, all are taken
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.frames.size() == held + 8; }));
    session->invalidate();

    std::vector<std::int64_t> numbers;
    for (const auto& frame : recorder.frames) {
        EXPECT_EQ(frame.status, 0);
        numbers.push_back(frame.presentationTime.value);
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t n = 0; n < std::int64_t(held); ++n) expected.push_back(n);
    const std::int64_t firstAfterGap = std::int64_t(held) + 7 + 5;
    for (std::int64_t n = firstAfterGap; n < firstAfterGap + 8; ++n) expected.push_back(n);
    EXPECT_EQ(numbers, expected);

    // Twelve drops, one line: the line is throttled to one in sixty drops.
    const auto lines = capture.sink().messages("VideoDecoder");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "decoder queue full — dropping until the next keyframe"), 1);
}

// Invalidating while a picture is half way through the output thread: invalidate waits
// for it, and that picture is not delivered either.
TEST(FfmpegHevcSession, NothingIsDeliveredOnceInvalidateReturns) {
    const auto& fixture = fixtures::smallHevcFixture(8, true);
    Recorder recorder;
    recorder.holdPool = true;
    auto session = openSession(fixture, recorder);
    ASSERT_TRUE(session);
    for (std::size_t i = 0; i < fixture.frames.size(); ++i)
        session->decode(packetOf(fixture.frames[i], cm::MediaTime::make(std::int64_t(i), 600), 0));
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.poolHeld; }));

    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        recorder.release();
    });
    session->invalidate();
    {
        std::lock_guard lock(recorder.mutex);
        recorder.invalidated = true;
        EXPECT_TRUE(recorder.frames.empty());
    }
    session->decode(packetOf(fixture.frames[0], someTime, 0));  // refused
    session.reset();
    releaser.join();
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.deliveredAfterInvalidate, 0);
    EXPECT_TRUE(recorder.frames.empty());
}

TEST(FfmpegHevcSession, CorruptInputIsReportedAsAnErrorAndDecodingGoesOn) {
    const auto& fixture = fixtures::smallHevcFixture(8, true);
    Recorder recorder;
    auto session = openSession(fixture, recorder);
    ASSERT_TRUE(session);
    // A slice whose payload is noise where the IDR should be: well-formed lengths, bad
    // content. Then the real stream.
    Bytes noise{0x00, 0x00, 0x00, 0x40, 0x26, 0x01};
    for (int i = 0; i < 62; ++i) noise.push_back(std::uint8_t(i * 37 + 11));
    session->decode(packetOf(link::EncodedVideoFrame{true, 0, 600, noise}, someTime, 0));
    // Taken off the queue before the stream comes, which fills the queue to the brim.
    const auto* ffmpeg = static_cast<FfmpegHevcSession*>(session.get());
    for (int i = 0; i < 2000 && ffmpeg->queuedPackets() != 0; ++i) std::this_thread::sleep_for(1ms);
    for (std::size_t i = 0; i < fixture.frames.size(); ++i)
        session->decode(packetOf(fixture.frames[i], cm::MediaTime::make(std::int64_t(i + 1), 600), 0));
    auto pictures = [&] {
        return std::count_if(recorder.frames.begin(), recorder.frames.end(), [](auto& f) { return f.image != nullptr; });
    };
    ASSERT_TRUE(recorder.waitFor([&] { return pictures() == 8; }));
    session->invalidate();
    for (const auto& frame : recorder.frames) EXPECT_EQ(frame.status == 0, frame.image != nullptr);
}

}  // namespace
}  // namespace orvane::app

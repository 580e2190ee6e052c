#include "app/core/video_decoder.hpp"

#include "app/core/ffmpeg_hevc_session.hpp"
#include "platform/oslog/logger.hpp"
#include "tests/app/core/hevc_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::app {
namespace {

using namespace std::chrono_literals;

// ---- The decoder's logic against a fake session ----

// What the fake sessions of one factory saw, in order.
struct Ledger {
    std::vector<std::string> events;                 // "create 1", "invalidate 1", …
    std::vector<std::vector<Bytes>> formats;         // the parameter sets of each session made
    std::vector<std::vector<Bytes>> packets;         // the Annex-B bytes each session was given
    std::vector<HevcOutputCallback> outputs;         // each session's output callback
    std::int32_t failWith = 0;                       // the next creations fail with this status
};

class FakeHevcSession final : public HevcSession {
public:
    FakeHevcSession(Ledger& ledger, std::size_t index) : ledger_(ledger), index_(index) {}
    ~FakeHevcSession() override { invalidate(); }
    void decode(HevcPacket packet) override {
        const ByteView bytes = packet.data();
        if (!invalidated_) ledger_.packets[index_].emplace_back(bytes.begin(), bytes.end());
    }
    void invalidate() override {
        if (invalidated_) return;
        invalidated_ = true;
        ledger_.events.push_back("invalidate " + std::to_string(index_ + 1));
    }

private:
    Ledger& ledger_;
    std::size_t index_;
    bool invalidated_ = false;
};

HevcSessionFactory fakeFactory(Ledger& ledger) {
    return [&ledger](const HevcFormat& format, HevcOutputCallback output) -> HevcSessionCreation {
        if (ledger.failWith != 0) {
            ledger.events.push_back("fail");
            return {ledger.failWith, nullptr};
        }
        const std::size_t index = ledger.formats.size();
        ledger.formats.push_back(format.parameterSets());
        ledger.packets.emplace_back();
        ledger.outputs.push_back(std::move(output));
        ledger.events.push_back("create " + std::to_string(index + 1));
        return {0, std::make_unique<FakeHevcSession>(ledger, index)};
    };
}

// Parameter sets the format builder accepts, and variants of them.
std::vector<Bytes> realSets() { return fixtures::smallHevcFixture(8, true).parameterSets; }

link::EncodedVideoFrame frameWith(Bytes nalUnits, std::int32_t timescale = 600) {
    return link::EncodedVideoFrame{false, 900, timescale, std::move(nalUnits)};
}
const Bytes oneNal{0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0xAA};
const Bytes oneNalAnnexB{0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0xAA};

class VideoDecoderLogic : public ::testing::Test {
protected:
    std::vector<std::string> lines() { return capture.sink().messages("VideoDecoder"); }

    oslog::ScopedLogCapture capture;
    Ledger ledger;
    VideoDecoder decoder{fakeFactory(ledger)};
};

TEST_F(VideoDecoderLogic, FewerThanTwoSetsAreRefusedAndTheRunningSessionKeepsDecoding) {
    const std::vector<Bytes> sets = realSets();
    decoder.configure(sets);
    for (const std::size_t count : {1, 0}) {
        decoder.configure(std::vector<Bytes>(sets.begin(), sets.begin() + std::ptrdiff_t(count)));
        EXPECT_EQ(lines().back(), "need at least SPS+PPS, got " + std::to_string(count));
    }
    decoder.decode(frameWith(oneNal));
    EXPECT_EQ(ledger.events, std::vector<std::string>{"create 1"});
    EXPECT_EQ(ledger.packets[0], std::vector<Bytes>{oneNalAnnexB});
}

TEST_F(VideoDecoderLogic, TheSameSetsKeepTheSessionAndOthersReplaceItAfterInvalidatingTheOld) {
    const std::vector<Bytes> sets = realSets();
    std::vector<Bytes> oneByte = sets;
    oneByte[2].back() ^= 0x01;
    const std::vector<Bytes> order{sets[1], sets[0], sets[2]};
    std::vector<Bytes> more = sets;
    more.push_back(Bytes{0x4E, 0x01, 0x05, 0x01, 0x00, 0x80});  // a prefix SEI
    const std::vector<Bytes> fewer(more.begin(), more.begin() + 3);

    struct Case {
        const char* what;
        std::vector<Bytes> first, second;
        bool replaced;
    };
    const Case cases[] = {
        {"identical", sets, sets, false},
        {"one byte differs", sets, oneByte, true},
        {"another order", sets, order, true},
        {"one set more", sets, more, true},
        {"one set fewer", more, fewer, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ledger ledger;
        oslog::ScopedLogCapture capture;
        VideoDecoder decoder(fakeFactory(ledger));
        decoder.configure(c.first);
        decoder.configure(c.second);
        decoder.decode(frameWith(oneNal));
        const auto messages = capture.sink().messages("VideoDecoder");
        const auto ready = std::count(messages.begin(), messages.end(), "decoder ready");
        if (c.replaced) {
            EXPECT_EQ(ledger.events, (std::vector<std::string>{"create 1", "invalidate 1", "create 2"}));
            EXPECT_EQ(ledger.formats[1], c.second);
            EXPECT_EQ(ledger.packets[1], std::vector<Bytes>{oneNalAnnexB});
            EXPECT_EQ(ready, 2);
        } else {
            EXPECT_EQ(ledger.events, std::vector<std::string>{"create 1"});
            EXPECT_EQ(ledger.packets[0], std::vector<Bytes>{oneNalAnnexB});
            EXPECT_EQ(ready, 1);
        }
    }
}

TEST_F(VideoDecoderLogic, SetsThatBuildNoFormatChangeNothing) {
    const std::vector<Bytes> sets = realSets();
    decoder.configure(sets);
    decoder.configure({sets[1], sets[2]});  // no VPS
    EXPECT_EQ(lines().back(), "format description build failed: -12711");
    decoder.configure({sets[0], Bytes{0x42, 0x01}, sets[2]});  // an SPS with nothing in it
    EXPECT_EQ(lines().back(), "format description build failed: -12712");
    decoder.configure(sets);  // still the sets in use: nothing happens
    decoder.decode(frameWith(oneNal));
    EXPECT_EQ(ledger.events, std::vector<std::string>{"create 1"});
    EXPECT_EQ(ledger.packets[0].size(), 1u);
}

TEST_F(VideoDecoderLogic, FailedCreationIsRetriedOnTheSameSetsWithAThrottledLine) {
    const std::vector<Bytes> sets = realSets();
    ledger.failWith = -1094995529;
    for (int i = 0; i < 31; ++i) decoder.configure(sets);
    decoder.decode(frameWith(oneNal));  // no session: dropped
    EXPECT_EQ(std::count(ledger.events.begin(), ledger.events.end(), "fail"), 31);
    EXPECT_EQ(lines(), std::vector<std::string>(2, "decompression session create failed: -1094995529"));

    ledger.failWith = 0;
    decoder.configure(sets);
    decoder.decode(frameWith(oneNal));
    EXPECT_EQ(ledger.events.back(), "create 1");
    EXPECT_EQ(lines().back(), "decoder ready");
    EXPECT_EQ(ledger.packets[0].size(), 1u);

    // "decoder ready" opened the gate again: the next failure is logged at once.
    ledger.failWith = -12;
    std::vector<Bytes> other = sets;
    other[2].back() ^= 0x01;
    decoder.configure(other);
    EXPECT_EQ(lines().back(), "decompression session create failed: -12");
    EXPECT_EQ(ledger.events.back(), "fail");
    EXPECT_EQ(ledger.events[ledger.events.size() - 2], "invalidate 1");
}

TEST_F(VideoDecoderLogic, MalformedFramesNeverReachTheSession) {
    decoder.decode(frameWith(oneNal));  // before any configure: dropped, no line
    EXPECT_TRUE(lines().empty());
    decoder.configure(realSets());

    struct Case {
        const char* what;
        link::EncodedVideoFrame frame;
    };
    const Case bad[] = {
        {"no NAL bytes", frameWith({})},
        {"timescale 0", frameWith(oneNal, 0)},
        {"negative timescale", frameWith(oneNal, -600)},
        {"smallest timescale", frameWith(oneNal, std::numeric_limits<std::int32_t>::min())},
        {"length 0", frameWith({0x00, 0x00, 0x00, 0x00})},
        {"length past the end", frameWith({0x00, 0x00, 0x00, 0x04, 0x02, 0x01, 0xAA})},
        {"bytes left over", frameWith({0x00, 0x00, 0x00, 0x02, 0x02, 0x01, 0xAA})},
        {"half a length", frameWith({0x00, 0x00})},
        {"huge length", frameWith({0xFF, 0xFF, 0xFF, 0xFC, 0x02, 0x01, 0xAA})},
    };
    for (const auto& c : bad) decoder.decode(c.frame);
    EXPECT_TRUE(ledger.packets[0].empty());

    decoder.decode(frameWith(oneNal, 1));
    EXPECT_EQ(ledger.packets[0], std::vector<Bytes>{oneNalAnnexB});
    EXPECT_EQ(lines(), std::vector<std::string>{"decoder ready"});
}

TEST_F(VideoDecoderLogic, OnlySuccessfulOutputWithAPictureReachesOnFrame) {
    decoder.configure(realSets());
    std::vector<cm::SampleBufferRef> delivered;
    decoder.setOnFrame([&](cm::SampleBufferRef frame) { delivered.push_back(std::move(frame)); });
    const auto image = cv::PixelBuffer::create(64, 36);
    const cm::MediaTime time = cm::MediaTime::make(900, 600);

    const HevcOutputCallback& output = ledger.outputs[0];
    output({-1094995529, image, time, 1});  // an error status, even with a picture
    output({0, nullptr, time, 1});          // no picture
    EXPECT_TRUE(delivered.empty());

    output({0, image, time, 5});
    ASSERT_EQ(delivered.size(), 1u);
    const auto& frame = *delivered[0];
    EXPECT_EQ(frame.imageBuffer(), image);  // the session's buffer itself, no copy
    EXPECT_EQ(frame.presentationTimeStamp(), time);
    EXPECT_EQ(frame.presentationTimeStamp().seconds(), 1.5);
    EXPECT_FALSE(frame.duration().valid);
    EXPECT_FALSE(frame.timing().decodeTimeStamp.valid);
    EXPECT_EQ(frame.sampleAttachmentValue<std::uint64_t>(cm::keys::videoEpoch), 5u);
    EXPECT_EQ(frame.formatDescription().dimensions, (cm::VideoDimensions{64, 36}));

    decoder.setOnFrame({});
    output({0, image, time, 5});  // wrapped and discarded
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(VideoDecoderLogic, AccessUnitsCarryTheEpochOfTheirSubmission) {
    std::vector<VideoEpoch> epochs;
    HevcSessionFactory recordEpochs = [&](const HevcFormat&, HevcOutputCallback) -> HevcSessionCreation {
        struct Recording final : HevcSession {
            explicit Recording(std::vector<VideoEpoch>& epochs) : epochs(epochs) {}
            void decode(HevcPacket packet) override { epochs.push_back(packet.epoch()); }
            void invalidate() override {}
            std::vector<VideoEpoch>& epochs;
        };
        return {0, std::make_unique<Recording>(epochs)};
    };
    VideoDecoder epochDecoder(recordEpochs);
    epochDecoder.configure(realSets());
    EXPECT_EQ(epochDecoder.videoEpoch(), 0u);
    epochDecoder.decode(frameWith(oneNal));
    epochDecoder.setVideoEpoch(3);
    epochDecoder.decode(frameWith(oneNal));
    epochDecoder.decode(frameWith(oneNal));
    epochDecoder.setVideoEpoch(0xFFFFFFFFu);
    epochDecoder.decode(frameWith(oneNal));
    EXPECT_EQ(epochs, (std::vector<VideoEpoch>{0, 3, 3, 0xFFFFFFFFu}));
}

TEST_F(VideoDecoderLogic, DestructionAndInvalidateEndTheSession) {
    decoder.configure(realSets());
    decoder.invalidate();
    decoder.decode(frameWith(oneNal));  // dropped: no session
    EXPECT_EQ(ledger.events, (std::vector<std::string>{"create 1", "invalidate 1"}));
    EXPECT_TRUE(ledger.packets[0].empty());
    decoder.configure(realSets());  // the same sets make a new session
    EXPECT_EQ(ledger.events.back(), "create 2");
    {
        VideoDecoder other(fakeFactory(ledger));
        other.configure({realSets()[1], realSets()[0], realSets()[2]});
        EXPECT_EQ(ledger.events.back(), "create 3");
    }
    EXPECT_EQ(ledger.events.back(), "invalidate 3");
}

// setOnFrame waits for a callback that is running: once it returns, the old callback
// is neither running nor called again.
TEST_F(VideoDecoderLogic, SetOnFrameWaitsForTheRunningCallback) {
    decoder.configure(realSets());
    std::atomic<bool> inside{false};
    std::atomic<bool> entered{false};
    decoder.setOnFrame([&](cm::SampleBufferRef) {
        inside = true;
        entered = true;
        std::this_thread::sleep_for(100ms);
        inside = false;
    });
    const auto image = cv::PixelBuffer::create(16, 16);
    std::thread outputThread([&] { ledger.outputs[0]({0, image, cm::MediaTime::make(1, 30), 0}); });
    while (!entered) std::this_thread::sleep_for(1ms);
    decoder.setOnFrame({});
    EXPECT_FALSE(inside);
    outputThread.join();
}

// ---- The decoder over FFmpeg, on streams made with libx265 ----

struct Delivery {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<cm::SampleBufferRef> frames;
    bool closed = false;        // set once the decoder was invalidated or destroyed
    int deliveredAfterClose = 0;

    VideoDecoder::OnFrame onFrame() {
        return [this](cm::SampleBufferRef frame) {
            std::lock_guard lock(mutex);
            if (closed) ++deliveredAfterClose;
            frames.push_back(std::move(frame));
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return frames.size() >= count; });
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
    }
};

// The frames that come out of the decoder for 8 in: frame threads hold back one picture
// per extra thread until more input arrives.
std::size_t deliveredOf(const fixtures::HevcFixture& fixture) {
    const auto format = std::get<HevcFormat>(HevcFormat::fromParameterSets(fixture.parameterSets));
    const HevcThreading threading = hevcThreading(format.pictureParameterSet(), format.width(), format.height());
    const int lag = threading.type == HevcThreadType::frame ? threading.threadCount - 1 : 0;
    return fixture.frames.size() - std::size_t(lag);
}

TEST(VideoDecoderOverFfmpeg, DecodesToBgraCloseToTheSourceWithTheTimesAndEpochs) {
    for (const int bitDepth : {8, 10}) {
        for (const bool wavefronts : {true, false}) {
            SCOPED_TRACE(::testing::Message() << bitDepth << "-bit, wpp " << wavefronts);
            const auto& fixture = fixtures::smallHevcFixture(bitDepth, wavefronts);
            EXPECT_EQ(std::get<HevcFormat>(HevcFormat::fromParameterSets(fixture.parameterSets)).bitDepth(), bitDepth);
            Delivery delivery;
            VideoDecoder decoder;
            decoder.setOnFrame(delivery.onFrame());
            decoder.configure(fixture.parameterSets);
            decoder.setVideoEpoch(41);
            for (std::size_t i = 0; i < fixture.frames.size(); ++i) {
                if (i == 4) decoder.setVideoEpoch(42);
                decoder.decode(fixture.frames[i]);
            }
            const std::size_t expected = deliveredOf(fixture);
            ASSERT_TRUE(delivery.waitFor(expected));
            decoder.invalidate();
            ASSERT_EQ(delivery.frames.size(), expected);

            // 900/600 is 1.5 s: the phone's time, exactly as sent.
            EXPECT_EQ(delivery.frames[0]->presentationTimeStamp(), cm::MediaTime::make(900, 600));
            EXPECT_EQ(delivery.frames[0]->presentationTimeStamp().seconds(), 1.5);
            for (std::size_t i = 0; i < expected; ++i) {
                SCOPED_TRACE(::testing::Message() << "frame " << i);
                const auto& sample = *delivery.frames[i];
                EXPECT_EQ(sample.presentationTimeStamp(), cm::MediaTime::make(fixture.frames[i].ptsValue, 600));
                EXPECT_EQ(sample.sampleAttachmentValue<std::uint64_t>(cm::keys::videoEpoch), i < 4 ? 41u : 42u);
                const auto& image = *sample.imageBuffer();
                ASSERT_EQ(image.width(), 320);
                ASSERT_EQ(image.height(), 180);
                EXPECT_EQ(image.pixelFormat(), cv::pixelFormat32BGRA);
                EXPECT_EQ(image.bytesPerRow() % 64, 0u);

                const Bytes& source = fixture.pictures[i];
                const auto difference =
                    fixtures::bgraDifference(image.data(), image.bytesPerRow(), source.data(), 320 * 4, 320, 180);
                EXPECT_LT(difference.meanAbsolute, 2.5);
                // The middle of each bar, below the moving square, and the ramp.
                for (int bar = 0; bar < 8; ++bar) {
                    for (const int y : {60, 100, 150}) {
                        const int x = bar * 40 + 20;
                        const std::uint8_t* got =
                            image.data() + std::size_t(y) * image.bytesPerRow() + std::size_t(x) * 4;
                        const std::uint8_t* want = source.data() + (std::size_t(y) * 320 + std::size_t(x)) * 4;
                        // Blue gets libyuv's allowance (see the conversion's tests).
                        EXPECT_NEAR(got[0], want[0], 12) << "B at x " << x << " y " << y;
                        EXPECT_NEAR(got[1], want[1], 6) << "G at x " << x << " y " << y;
                        EXPECT_NEAR(got[2], want[2], 6) << "R at x " << x << " y " << y;
                        EXPECT_EQ(got[3], 255);
                    }
                }
            }
        }
    }
}

TEST(VideoDecoderOverFfmpeg, MalformedFramesBetweenGoodOnesLeaveTheStreamIntact) {
    const auto& fixture = fixtures::smallHevcFixture(8, true);
    Delivery delivery;
    VideoDecoder decoder;
    decoder.setOnFrame(delivery.onFrame());
    decoder.configure(fixture.parameterSets);
    for (const auto& frame : fixture.frames) {
        // Each good frame cut one byte short and with a broken timescale first.
        link::EncodedVideoFrame cut = frame;
        cut.nalUnits.pop_back();
        decoder.decode(cut);
        link::EncodedVideoFrame noTime = frame;
        noTime.ptsTimescale = 0;
        decoder.decode(noTime);
        decoder.decode(frame);
    }
    ASSERT_TRUE(delivery.waitFor(8));
    decoder.invalidate();
    ASSERT_EQ(delivery.frames.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& image = *delivery.frames[i]->imageBuffer();
        EXPECT_EQ(delivery.frames[i]->presentationTimeStamp().value, fixture.frames[i].ptsValue);
        const auto difference =
            fixtures::bgraDifference(image.data(), image.bytesPerRow(), fixture.pictures[i].data(), 320 * 4, 320, 180);
        EXPECT_LT(difference.meanAbsolute, 2.5);
    }
}

// Pictures still in flight when the decoder is invalidated, reconfigured or destroyed
// are never delivered. A slow receiver (3 ms a frame) keeps pictures in flight.
TEST(VideoDecoderOverFfmpeg, NothingIsDeliveredAfterInvalidateReconfigureOrDestruction) {
    enum class End { invalidate, reconfigure, destroy };
    const auto& fixture = fixtures::smallHevcFixture(8, true);
    const auto& otherSets = fixtures::smallHevcFixture(8, false).parameterSets;
    for (const End end : {End::invalidate, End::reconfigure, End::destroy}) {
        SCOPED_TRACE(int(end));
        for (int round = 0; round < 5; ++round) {
            Delivery delivery;
            auto decoder = std::make_unique<VideoDecoder>();
            decoder->setOnFrame([record = delivery.onFrame()](cm::SampleBufferRef frame) {
                record(std::move(frame));
                std::this_thread::sleep_for(3ms);
            });
            decoder->configure(fixture.parameterSets);
            for (int again = 0; again < 3; ++again) {
                for (const auto& frame : fixture.frames) decoder->decode(frame);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + 4 * round));
            switch (end) {
            case End::invalidate: decoder->invalidate(); break;
            case End::reconfigure: decoder->configure(otherSets); break;
            case End::destroy: decoder.reset(); break;
            }
            delivery.close();
            std::this_thread::sleep_for(30ms);
            std::lock_guard lock(delivery.mutex);
            EXPECT_EQ(delivery.deliveredAfterClose, 0);
            EXPECT_LT(delivery.frames.size(), 24u);
        }
    }
}

}  // namespace
}  // namespace orvane::app

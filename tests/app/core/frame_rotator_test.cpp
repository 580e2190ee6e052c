#include "app/core/frame_rotator.hpp"

#include "platform/oslog/logger.hpp"

#include <gtest/gtest.h>
#include <libyuv/rotate_argb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using R = OutputRotation;

std::uint32_t pixelAt(const cv::PixelBuffer& image, int x, int y) {
    std::uint32_t value = 0;
    std::memcpy(&value, image.data() + std::size_t(y) * image.bytesPerRow() + std::size_t(x) * 4, 4);
    return value;
}

// A BGRA frame whose pixel (x, y) is pixel(x, y), presented at pts.
template <typename F>
cm::SampleBufferRef makeFrame(int width, int height, F pixel, cm::MediaTime pts = cm::MediaTime::make(900, 600)) {
    auto image = cv::PixelBuffer::create(width, height);
    if (!image) return nullptr;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t value = pixel(x, y);
            std::memcpy(image->baseAddress() + std::size_t(y) * image->bytesPerRow() + std::size_t(x) * 4, &value, 4);
        }
    }
    return cm::SampleBuffer::make(image,
                                  cm::SampleTimingInfo{cm::MediaTime::make(1, 60), pts, cm::MediaTime::invalid()});
}

// Each pixel names its own position.
std::uint32_t positionCode(int x, int y) { return 0xFF000000u | std::uint32_t(y) << 12 | std::uint32_t(x); }

cm::SampleBufferRef positionFrame(int width, int height, cm::MediaTime pts = cm::MediaTime::make(900, 600)) {
    return makeFrame(width, height, positionCode, pts);
}

// Frames handed to a completion, and the threads they arrived on.
class Delivered {
public:
    FrameRotator::Completion completion() {
        return [this](cm::SampleBufferRef buffer) {
            {
                std::lock_guard lock(mutex_);
                buffers_.push_back(std::move(buffer));
                threads_.push_back(std::this_thread::get_id());
            }
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return buffers_.size() >= count; });
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return buffers_.size();
    }
    cm::SampleBufferRef at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return buffers_.at(i);
    }
    std::thread::id threadAt(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return threads_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<cm::SampleBufferRef> buffers_;
    std::vector<std::thread::id> threads_;
};

template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds every rotation until opened; tells when the first one waits.
class Gate {
public:
    FrameRotator::RotateFn rotateFn() {
        return [this](const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width, int height,
                      libyuv::RotationMode mode) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            return libyuv::ARGBRotate(src, srcStride, dst, dstStride, width, height, mode);
        };
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return entered_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Pools made, by size.
class PoolLog {
public:
    FrameRotator::PoolFactory factory() {
        return [this](int width, int height) {
            std::lock_guard lock(mutex_);
            made_.push_back({width, height});
            return cv::PixelBufferPool::create(width, height);
        };
    }
    std::vector<cm::VideoDimensions> made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<cm::VideoDimensions> made_;
};

TEST(FrameRotator, UprightPassesTheSameBufferAtOnceOnTheCallersThread) {
    PoolLog pools;
    Delivered delivered;
    auto rotator = FrameRotator::make({}, pools.factory());
    EXPECT_EQ(rotator->rotation(), R::upright);
    auto frame = positionFrame(4, 4);

    rotator->process(frame, delivered.completion());
    ASSERT_EQ(delivered.count(), 1u);  // before process returned
    EXPECT_EQ(delivered.at(0), frame);
    EXPECT_EQ(delivered.threadAt(0), std::this_thread::get_id());
    EXPECT_FALSE(rotator->isTurningAFrame());
    EXPECT_TRUE(pools.made().empty());  // nothing allocated, nothing copied
}

// Pins which way each turn goes: A B C / D E F.
TEST(FrameRotator, EachTurnMovesTheKnownPixels) {
    enum : std::uint32_t {
        A = 0xFF0000A1, B = 0xFF0000B2, C = 0xFF0000C3, D = 0xFF0000D4, E = 0xFF0000E5, F = 0xFF0000F6
    };
    const std::uint32_t source[2][3] = {{A, B, C}, {D, E, F}};
    struct Row {
        R rotation;
        int width, height;
        std::vector<std::vector<std::uint32_t>> rows;
    };
    const Row cases[] = {
        {R::rotatedRight, 2, 3, {{D, A}, {E, B}, {F, C}}},
        {R::upsideDown, 3, 2, {{F, E, D}, {C, B, A}}},
        {R::rotatedLeft, 2, 3, {{C, F}, {B, E}, {A, D}}},
    };
    for (const auto& c : cases) {
        Delivered delivered;
        auto rotator = FrameRotator::make();
        rotator->setRotation(c.rotation);
        auto frame = makeFrame(3, 2, [&](int x, int y) { return source[y][x]; }, cm::MediaTime::make(900, 600));
        frame->setSampleAttachment(cm::keys::videoEpoch, std::uint64_t{7});
        rotator->process(frame, delivered.completion());
        ASSERT_TRUE(delivered.waitFor(1)) << title(c.rotation);
        auto out = delivered.at(0);
        ASSERT_TRUE(out);
        const auto& image = *out->imageBuffer();
        ASSERT_EQ(image.width(), c.width) << title(c.rotation);
        ASSERT_EQ(image.height(), c.height) << title(c.rotation);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                EXPECT_EQ(pixelAt(image, x, y), c.rows[y][x]) << title(c.rotation) << " at " << x << "," << y;
            }
        }
        EXPECT_EQ(out->formatDescription(), (cm::VideoFormatDescription{cv::pixelFormat32BGRA, {c.width, c.height}}));
        EXPECT_EQ(out->timing(), (cm::SampleTimingInfo{cm::MediaTime::invalid(), cm::MediaTime::make(900, 600),
                                                       cm::MediaTime::invalid()}));
        EXPECT_EQ(out->sampleAttachmentValue<std::uint64_t>(cm::keys::videoEpoch), 7u);  // still the same epoch
        EXPECT_NE(delivered.threadAt(0), std::this_thread::get_id());
    }
}

// Sizes whose height is not a multiple of the band, up to a full HD frame: every pixel
// must land where the turn puts it, band seams included.
TEST(FrameRotator, QuarterTurnsSwapTheSizeAndKeepEveryPixelAndTheTime) {
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{5, 37}, {37, 5}, {1920, 1080}};
    for (auto size : sizes) {
        const int w = size.width, h = size.height;
        auto frame = positionFrame(w, h, cm::MediaTime::make(123456, 90000));
        struct Turn {
            R rotation;
            int outWidth, outHeight;
            // The source position that lands on (x, y) of the output.
            std::function<std::pair<int, int>(int, int)> from;
        };
        const Turn turns[] = {
            {R::rotatedRight, h, w, [&](int x, int y) { return std::pair{y, h - 1 - x}; }},
            {R::upsideDown, w, h, [&](int x, int y) { return std::pair{w - 1 - x, h - 1 - y}; }},
            {R::rotatedLeft, h, w, [&](int x, int y) { return std::pair{w - 1 - y, x}; }},
        };
        for (const auto& t : turns) {
            Delivered delivered;
            auto rotator = FrameRotator::make();
            rotator->setRotation(t.rotation);
            rotator->process(frame, delivered.completion());
            ASSERT_TRUE(delivered.waitFor(1)) << title(t.rotation);
            const auto& image = *delivered.at(0)->imageBuffer();
            ASSERT_EQ(image.width(), t.outWidth) << w << "x" << h << " " << title(t.rotation);
            ASSERT_EQ(image.height(), t.outHeight) << w << "x" << h << " " << title(t.rotation);
            int wrong = 0;
            for (int y = 0; y < t.outHeight; ++y) {
                for (int x = 0; x < t.outWidth; ++x) {
                    auto [sx, sy] = t.from(x, y);
                    if (pixelAt(image, x, y) != positionCode(sx, sy) && wrong++ < 3) {
                        ADD_FAILURE() << w << "x" << h << " " << title(t.rotation) << ": pixel " << x << "," << y;
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(delivered.at(0)->presentationTimeStamp(), cm::MediaTime::make(123456, 90000));
        }
    }
}

TEST(FrameRotator, OneFrameInFlightTheNextIsDroppedAndARotationChangeWaitsForTheNextFrame) {
    Gate gate;
    Delivered delivered;
    Delivered dropped;
    auto rotator = FrameRotator::make(gate.rotateFn());
    rotator->setRotation(R::rotatedRight);

    rotator->process(positionFrame(64, 32, cm::MediaTime::make(1, 30)), delivered.completion());
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_TRUE(rotator->isTurningAFrame());
    rotator->process(positionFrame(64, 32, cm::MediaTime::make(2, 30)), dropped.completion());

    // Upright from now on: the frame being turned keeps its turn, a new one passes through
    // at once even while the other is in flight.
    rotator->setRotation(R::upright);
    auto upright = positionFrame(64, 32, cm::MediaTime::make(3, 30));
    rotator->process(upright, delivered.completion());
    ASSERT_EQ(delivered.count(), 1u);
    EXPECT_EQ(delivered.at(0), upright);

    gate.open();
    ASSERT_TRUE(delivered.waitFor(2));
    auto turned = delivered.at(1);
    EXPECT_EQ(turned->presentationTimeStamp(), cm::MediaTime::make(1, 30));
    EXPECT_EQ(turned->imageBuffer()->width(), 32);
    EXPECT_EQ(turned->imageBuffer()->height(), 64);
    ASSERT_TRUE(eventually([&] { return !rotator->isTurningAFrame(); }));
    EXPECT_EQ(dropped.count(), 0u);  // it was never queued, so it can never arrive
}

TEST(FrameRotator, PoolsFollowTheOutputSizeNotTheRotation) {
    PoolLog pools;
    Delivered delivered;
    auto rotator = FrameRotator::make({}, pools.factory());
    struct Step {
        R rotation;
        int width, height;
        std::vector<cm::VideoDimensions> poolsSoFar;
    };
    const Step steps[] = {
        {R::rotatedRight, 64, 32, {{32, 64}}},
        {R::rotatedLeft, 64, 32, {{32, 64}}},                        // another turn, the same size: kept
        {R::rotatedRight, 48, 32, {{32, 64}, {32, 48}}},             // a new size: replaced
        {R::upsideDown, 32, 48, {{32, 64}, {32, 48}}},               // upside down keeps 32×48: kept
        {R::upsideDown, 64, 32, {{32, 64}, {32, 48}, {64, 32}}},
        {R::rotatedRight, 64, 32, {{32, 64}, {32, 48}, {64, 32}, {32, 64}}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        rotator->setRotation(s.rotation);
        rotator->process(positionFrame(s.width, s.height), delivered.completion());
        ASSERT_TRUE(delivered.waitFor(i + 1)) << "step " << i;
        ASSERT_TRUE(eventually([&] { return !rotator->isTurningAFrame(); }));
        EXPECT_EQ(pools.made(), s.poolsSoFar) << "step " << i;
    }
}

TEST(FrameRotator, AFailedTurnIsLoggedDropsTheFrameAndLeavesTheRotatorIdle) {
    struct Case {
        const char* what;
        bool failRotate, failPool;
        const char* line;
    };
    const Case cases[] = {
        {"rotation fails", true, false, "rotate failed: -1"},
        {"pool cannot be made", false, true, "rotation pool create failed: -22"},
    };
    for (const auto& c : cases) {
        oslog::ScopedLogCapture capture;
        std::atomic<bool> failRotate = c.failRotate, failPool = c.failPool;
        auto rotator = FrameRotator::make(
            [&](const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width, int height,
                libyuv::RotationMode mode) {
                if (failRotate.exchange(false)) return -1;
                return libyuv::ARGBRotate(src, srcStride, dst, dstStride, width, height, mode);
            },
            [&](int width, int height) {
                return failPool.exchange(false) ? nullptr : cv::PixelBufferPool::create(width, height);
            });
        rotator->setRotation(R::rotatedLeft);
        Delivered failed;
        rotator->process(positionFrame(40, 20), failed.completion());
        ASSERT_TRUE(eventually([&] { return !rotator->isTurningAFrame(); })) << c.what;
        EXPECT_EQ(failed.count(), 0u) << c.what;
        auto records = capture.sink().records();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0],
                  (oslog::LogRecord{"com.vextor82.orvane.link", "FrameRotator", oslog::Level::error, c.line}));

        // The next frame is tried again and turns.
        Delivered next;
        rotator->process(positionFrame(40, 20, cm::MediaTime::make(5, 1)), next.completion());
        ASSERT_TRUE(next.waitFor(1)) << c.what;
        EXPECT_EQ(next.at(0)->imageBuffer()->width(), 20);
        EXPECT_EQ(next.at(0)->presentationTimeStamp(), cm::MediaTime::make(5, 1));
        EXPECT_EQ(capture.sink().records().size(), 1u);
    }
}

// The owner lets go while a frame is being turned: the job still finishes and the last
// reference, now the job's, takes the rotator down on its own queue without hanging.
TEST(FrameRotator, ReleasedDuringAJobFinishesItAndGoesAway) {
    Gate gate;
    Delivered delivered;
    auto rotator = FrameRotator::make(gate.rotateFn());
    std::weak_ptr<FrameRotator> watch = rotator;
    rotator->setRotation(R::upsideDown);
    rotator->process(positionFrame(16, 16), delivered.completion());
    ASSERT_TRUE(gate.waitEntered());
    rotator.reset();
    EXPECT_FALSE(watch.expired());
    gate.open();
    ASSERT_TRUE(delivered.waitFor(1));
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace orvane::app

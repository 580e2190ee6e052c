#include "app/core/frame_rotator.hpp"

#include "app/core/stripe_workers.hpp"

#include <libyuv/rotate_argb.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

namespace orvane::app {

namespace {

libyuv::RotationMode rotationMode(OutputRotation rotation) {
    switch (rotation) {
    case OutputRotation::upright: return libyuv::kRotate0;
    case OutputRotation::rotatedRight: return libyuv::kRotate90;
    case OutputRotation::upsideDown: return libyuv::kRotate180;
    case OutputRotation::rotatedLeft: return libyuv::kRotate270;
    }
    return libyuv::kRotate0;
}

bool isQuarterTurn(OutputRotation rotation) {
    return rotation == OutputRotation::rotatedRight || rotation == OutputRotation::rotatedLeft;
}

// Turns src (width × height) into dst one band of source rows at a time. A band of
// rows [y, y + rows) lands in a strip of the destination: clockwise in the columns
// counted from the right, counter-clockwise in the columns from the left, upside down
// in the rows counted from the bottom.
int turnInBands(const FrameRotator::RotateFn& rotate, const std::uint8_t* src, std::size_t srcStride,
                std::uint8_t* dst, std::size_t dstStride, int width, int height, libyuv::RotationMode mode, int firstRow,
                int endRow) {
    for (int y = firstRow; y < endRow; y += FrameRotator::bandRows) {
        const int rows = std::min(FrameRotator::bandRows, endRow - y);
        std::size_t offset = 0;
        switch (mode) {
        case libyuv::kRotate90: offset = std::size_t(height - y - rows) * 4; break;
        case libyuv::kRotate270: offset = std::size_t(y) * 4; break;
        case libyuv::kRotate180: offset = std::size_t(height - y - rows) * dstStride; break;
        case libyuv::kRotate0: offset = std::size_t(y) * dstStride; break;
        }
        int status = rotate(src + std::size_t(y) * srcStride, static_cast<int>(srcStride), dst + offset,
                            static_cast<int>(dstStride), width, rows, mode);
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace

std::shared_ptr<FrameRotator> FrameRotator::make(RotateFn rotate, PoolFactory makePool) {
    if (!rotate) rotate = libyuv::ARGBRotate;
    if (!makePool) makePool = [](int width, int height) { return cv::PixelBufferPool::create(width, height); };
    return std::shared_ptr<FrameRotator>(new FrameRotator(std::move(rotate), std::move(makePool)));
}

FrameRotator::FrameRotator(RotateFn rotate, PoolFactory makePool)
    : rotateFn_(std::move(rotate)),
      makePool_(std::move(makePool)),
      workers_(std::make_unique<StripeWorkers>(stripes - 1, "rotate-stripe")),
      queue_(std::make_unique<platform::dispatch::SerialQueue>(std::string(queueLabel),
                                                               platform::dispatch::QoS::userInteractive)) {
    queue_->post([] { ::pthread_setname_np(::pthread_self(), "rotate"); });
}

FrameRotator::~FrameRotator() {
    // The helpers go with the queue's last job; the queue joins first.
    if (queue_->isCurrent()) {
        // The last reference went at the end of a job: a queue cannot join its own
        // thread, so another thread stops it once the job has returned.
        std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
        return;
    }
    queue_.reset();
}

OutputRotation FrameRotator::rotation() const {
    std::lock_guard lock(stateLock_);
    return rotation_;
}

void FrameRotator::setRotation(OutputRotation rotation) {
    std::lock_guard lock(stateLock_);
    rotation_ = rotation;
}

bool FrameRotator::isTurningAFrame() const {
    std::lock_guard lock(stateLock_);
    return isTurningAFrame_;
}

void FrameRotator::process(cm::SampleBufferRef buffer, Completion completion) {
    OutputRotation rotation;
    {
        std::lock_guard lock(stateLock_);
        rotation = rotation_;
    }
    if (rotation == OutputRotation::upright) {
        if (completion) completion(std::move(buffer));
        return;
    }
    {
        std::lock_guard lock(stateLock_);
        if (isTurningAFrame_) return;
        isTurningAFrame_ = true;
    }
    queue_->post([weak = weak_from_this(), buffer = std::move(buffer), rotation,
                  completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        if (buffer) {
            if (auto turned = self->rotate(*buffer, rotation); turned && completion) completion(std::move(turned));
        }
        std::lock_guard lock(self->stateLock_);
        self->isTurningAFrame_ = false;
    });
}

cm::SampleBufferRef FrameRotator::rotate(const cm::SampleBuffer& buffer, OutputRotation rotation) {
    const auto& image = buffer.imageBuffer();
    if (!image || image->pixelFormat() != cv::pixelFormat32BGRA) return nullptr;
    const std::uint8_t* source = image->data();
    if (!source) return nullptr;
    const std::int32_t width = image->width();
    const std::int32_t height = image->height();

    const Session& turn = session(rotation);
    const cm::VideoDimensions output = isQuarterTurn(rotation) ? cm::VideoDimensions{height, width}
                                                               : cm::VideoDimensions{width, height};
    auto outputPool = pool(output);
    if (!outputPool) return nullptr;
    auto turned = outputPool->createPixelBuffer();
    if (!turned || turned->width() != output.width || turned->height() != output.height) return nullptr;

    // Stripes of whole bands, one per thread; each writes its own strip of the output.
    const int bands = (height + bandRows - 1) / bandRows;
    const int perStripe = (bands + stripes - 1) / stripes;
    std::array<int, stripes> statuses{};
    std::uint8_t* const target = turned->baseAddress();
    auto stripe = [&](int index) {
        const int first = std::min(height, index * perStripe * bandRows);
        const int end = std::min(height, (index + 1) * perStripe * bandRows);
        statuses[std::size_t(index)] =
            first < end ? turnInBands(rotateFn_, source, image->bytesPerRow(), target,
                                      turned->bytesPerRow(), width, height, turn.mode, first, end)
                        : 0;
    };
    workers_->run(stripe);
    int status = 0;
    for (const int s : statuses) status = status != 0 ? status : s;
    if (status != 0) {
        log_.error("rotate failed: {}", status);
        return nullptr;
    }
    return wrap(std::move(turned), buffer);
}

const FrameRotator::Session& FrameRotator::session(OutputRotation rotation) {
    if (!session_ || session_->rotation != rotation) session_ = Session{rotation, rotationMode(rotation)};
    return *session_;
}

std::shared_ptr<cv::PixelBufferPool> FrameRotator::pool(cm::VideoDimensions dimensions) {
    if (pool_ && poolSize_ == dimensions) return pool_;
    auto fresh = makePool_(dimensions.width, dimensions.height);
    if (!fresh) {
        log_.error("rotation pool create failed: {}", poolCreateFailedStatus);
        return nullptr;
    }
    pool_ = std::move(fresh);
    poolSize_ = dimensions;
    return pool_;
}

cm::SampleBufferRef FrameRotator::wrap(std::shared_ptr<cv::PixelBuffer> turned, const cm::SampleBuffer& like) {
    auto format = cm::VideoFormatDescription::forImageBuffer(*turned);
    if (!format) return nullptr;
    cm::SampleTimingInfo timing{cm::MediaTime::invalid(), like.presentationTimeStamp(), cm::MediaTime::invalid()};
    auto wrapped = cm::SampleBuffer::make(std::move(turned), *format, timing);
    if (!wrapped) return nullptr;
    // The frame task drops buffers of an older video epoch; the turned frame belongs to
    // the epoch of the frame it was made from.
    // Same for the link's receive stamp, which latency is measured from.
    for (const auto key : {cm::keys::videoEpoch, cm::keys::linkLastByteAt}) {
        if (auto value = like.sampleAttachment(key)) wrapped->setSampleAttachment(key, *value);
    }
    return wrapped;
}

}  // namespace orvane::app

#pragma once
// Turns decoded BGRA frames by the user's output rotation before they reach the preview
// and the virtual camera. Upright frames pass straight through on the caller's thread;
// turned ones are rotated on the rotator's own serial queue into pooled buffers of the
// turned size (a quarter turn swaps width and height, nothing is scaled), keeping the
// presentation time. At most one frame is being turned at any time: frames that arrive
// meanwhile are dropped, so a slow rotation lowers the frame rate instead of building a
// backlog.
//
// The rotation runs in bands of source rows, which keeps the writes of each band within a
// narrow strip of the destination (turning a whole 4K frame at once is about three times
// slower), and the bands are shared out in stripes over the rotate thread and a few
// helpers, so that a quarter turn keeps up with 4K at 30 fps. Band height and stripe
// count were chosen with bench_media_path.

#include "app/core/output_rotation.hpp"
#include "platform/coremedia/sample_buffer.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/oslog/logger.hpp"

#include <libyuv/rotate.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace orvane::app {

class StripeWorkers;

class FrameRotator : public std::enable_shared_from_this<FrameRotator> {
public:
    // May run on several threads at once, each on its own band.
    // Turns a BGRA picture of width × height (the source's size) by mode into dst, which
    // has the turned size: the contract of libyuv's ARGBRotate. 0 on success, else a status.
    using RotateFn = std::function<int(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride,
                                       int width, int height, libyuv::RotationMode mode)>;
    // A pool of width × height buffers; nullptr when it cannot be made.
    using PoolFactory = std::function<std::shared_ptr<cv::PixelBufferPool>(int width, int height)>;
    // Receives the frame to show: the very same buffer (upright) or the turned one.
    using Completion = std::function<void(cm::SampleBufferRef)>;

    static constexpr std::string_view queueLabel = "com.vextor82.OrvaneCam.rotate";
    static constexpr int bandRows = 64;
    static constexpr int stripes = 4;
    // The status logged when the pool factory gives no pool.
    static constexpr std::int32_t poolCreateFailedStatus = -22;

    // Empty seams take libyuv's ARGBRotate and cv::PixelBufferPool::create.
    static std::shared_ptr<FrameRotator> make(RotateFn rotate = {}, PoolFactory makePool = {});
    // Finishes the job that runs and drops a queued one (its completion never runs).
    ~FrameRotator();
    FrameRotator(const FrameRotator&) = delete;
    FrameRotator& operator=(const FrameRotator&) = delete;

    // The rotation for frames submitted from now on; a job already queued keeps the
    // rotation it was submitted with. Any thread.
    OutputRotation rotation() const;
    void setRotation(OutputRotation rotation);

    // Called on the decoder's output thread. completion runs at most once: at once on this
    // thread with buffer itself when the rotation is upright; later on the rotator's queue
    // with the turned buffer; never when the frame is dropped (another frame is being
    // turned) or its rotation fails.
    void process(cm::SampleBufferRef buffer, Completion completion);

    // True from accepting a frame to turn until its job has ended, whatever its outcome.
    bool isTurningAFrame() const;

private:
    // What a turn is set up for; replaced only when the rotation changes.
    struct Session {
        OutputRotation rotation;
        libyuv::RotationMode mode;
    };

    FrameRotator(RotateFn rotate, PoolFactory makePool);

    // The jobs' work, on the queue only.
    cm::SampleBufferRef rotate(const cm::SampleBuffer& buffer, OutputRotation rotation);
    const Session& session(OutputRotation rotation);
    std::shared_ptr<cv::PixelBufferPool> pool(cm::VideoDimensions dimensions);
    static cm::SampleBufferRef wrap(std::shared_ptr<cv::PixelBuffer> turned, const cm::SampleBuffer& like);

    const oslog::Logger log_{"com.vextor82.orvane.link", "FrameRotator"};
    const RotateFn rotateFn_;
    const PoolFactory makePool_;

    mutable std::mutex stateLock_;  // guards rotation_ and isTurningAFrame_
    OutputRotation rotation_ = OutputRotation::upright;
    bool isTurningAFrame_ = false;

    // Touched only by jobs on the queue.
    std::optional<Session> session_;
    std::shared_ptr<cv::PixelBufferPool> pool_;
    std::optional<cm::VideoDimensions> poolSize_;

    std::unique_ptr<StripeWorkers> workers_;  // used by jobs on the queue only

    std::unique_ptr<platform::dispatch::SerialQueue> queue_;
};

}  // namespace orvane::app

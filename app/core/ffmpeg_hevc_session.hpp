#pragma once
// An HEVC decompression session over libavcodec's own "hevc" decoder.
//
// The session owns one worker thread with an input queue; that thread feeds the decoder,
// converts each picture into a pooled BGRA pixel buffer and calls the output callback, so
// it is the decoder's output thread. decode() only queues. The queue holds at most
// maxQueuedPackets access units (2 s at 60 fps); past that the session drops access units
// until the next random-access one, since anything in between could not be decoded.
//
// The presentation time's timescale and the video epoch travel with each access unit
// through the decoder (libavcodec hands reordered_opaque from packet to picture, also with
// frame threads), so every picture comes out with the time and epoch it went in with.

#include "app/core/bgra_convert.hpp"
#include "app/core/hevc_session.hpp"
#include "app/core/hevc_threading.hpp"
#include "link/periodic_gate.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/oslog/logger.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct AVCodecContext;
struct AVFrame;

namespace orvane::app {

// Where the session takes its output buffers from; called on the output thread whenever
// the picture size changes. nullptr drops the pictures of that size.
using PixelBufferPoolMaker = std::function<std::shared_ptr<cv::PixelBufferPool>(int width, int height)>;

class FfmpegHevcSession final : public HevcSession {
public:
    static constexpr std::size_t maxQueuedPackets = 120;

    // Opens a decoder with the format's extradata and hevcThreading() for its PPS and size.
    // A failure gives libavcodec's status (an AVERROR code) and no session. Without a pool
    // maker, cv::PixelBufferPool::create is used.
    static HevcSessionCreation create(const HevcFormat& format, HevcOutputCallback output,
                                      PixelBufferPoolMaker makePool = {});

    ~FfmpegHevcSession() override;
    FfmpegHevcSession(const FfmpegHevcSession&) = delete;
    FfmpegHevcSession& operator=(const FfmpegHevcSession&) = delete;

    void decode(HevcPacket packet) override;
    void invalidate() override;

    const HevcThreading& threading() const { return threading_; }

private:
    FfmpegHevcSession(AVCodecContext* context, HevcThreading threading, HevcOutputCallback output,
                      PixelBufferPoolMaker makePool);

    void run();
    void decodeOne(const HevcPacket& packet);
    void deliverPicture(AVFrame& picture);
    void emit(HevcDecodedFrame frame);

    oslog::Logger log_;
    const HevcThreading threading_;
    const HevcOutputCallback output_;
    const PixelBufferPoolMaker makePool_;

    // Input side, under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<HevcPacket> queue_;
    bool droppingUntilKeyframe_ = false;
    link::PeriodicGate queueFullGate_{60};
    std::atomic<bool> closed_{false};

    // Output thread only.
    AVCodecContext* context_;
    AVFrame* picture_ = nullptr;
    BgraConverter converter_;
    std::shared_ptr<cv::PixelBufferPool> pool_;

    std::thread worker_;
};

// Makes FfmpegHevcSessions, all with the same pool maker.
HevcSessionFactory ffmpegHevcSessionFactory(PixelBufferPoolMaker makePool = {});

}  // namespace orvane::app

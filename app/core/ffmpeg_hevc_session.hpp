#pragma once
// An HEVC decompression session over libavcodec's own "hevc" decoder.
//
// The session owns two threads in a row. The decoding thread takes access units from the
// input queue and feeds the decoder; each picture it gets goes to the converting thread,
// which turns it into a pooled BGRA pixel buffer and calls the output callback, so that
// thread is the decoder's output thread. The next picture decodes while the last one
// converts; one picture at most waits between them, and the decoding thread takes no new
// access unit while one waits, so a slow conversion backs up into the input queue.
// decode() only queues. The queue holds at most maxQueuedPackets access units: a live
// camera's overload must cost frames, not seconds of delay. Past that the session drops
// access units until the next random-access one, since anything in between could not be
// decoded.
//
// The presentation time's timescale, the video epoch and the link's receive stamp travel
// with each access unit through the decoder: libavcodec hands reordered_opaque from packet
// to picture, also with frame threads, and it carries the access unit's number in a small
// ring of what each one went in with.

#include "app/core/bgra_convert.hpp"
#include "app/core/hevc_session.hpp"
#include "app/core/hevc_threading.hpp"
#include "link/periodic_gate.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/oslog/logger.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct AVCodecContext;
struct AVFrame;

namespace orvane::app {

// Where the session takes its output buffers from; called on the output thread whenever
// the picture size changes. nullptr drops the pictures of that size.
using PixelBufferPoolMaker = std::function<std::shared_ptr<cv::PixelBufferPool>(int width, int height)>;

class FfmpegHevcSession final : public HevcSession {
public:
    // A few frames' worth (133 ms at 60 fps), and room for a burst after a network stall.
    static constexpr std::size_t maxQueuedPackets = 8;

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
    // Access units waiting in the input queue. Any thread.
    std::size_t queuedPackets() const;

private:
    FfmpegHevcSession(AVCodecContext* context, HevcThreading threading, HevcOutputCallback output,
                      PixelBufferPoolMaker makePool);

    // What an access unit went in with, found again by its number when its picture comes out.
    struct PacketMeta {
        std::int64_t number = -1;
        std::int32_t timescale = 0;
        VideoEpoch epoch = 0;
        std::optional<std::uint64_t> lastByteAt;
    };
    static constexpr std::size_t metaRingSize = 64;  // far more than decoding ever holds
    // A picture (owned, freed after conversion) or an error, on its way to the output thread.
    struct Handoff {
        AVFrame* picture = nullptr;
        HevcDecodedFrame report;
    };

    void decodeLoop();
    void convertLoop();
    void decodeOne(const HevcPacket& packet);
    // Waits until the converting thread has room, then hands over; false once closed.
    bool handOff(Handoff item);
    void deliverPicture(AVFrame& picture, const HevcDecodedFrame& like);
    void emit(HevcDecodedFrame frame);

    oslog::Logger log_;
    const HevcThreading threading_;
    const HevcOutputCallback output_;
    const PixelBufferPoolMaker makePool_;

    // Input queue and hand-off, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;         // the decoding thread: packets, room, closing
    std::condition_variable convertWake_;  // the converting thread: a picture, closing
    std::deque<HevcPacket> queue_;
    std::optional<Handoff> waiting_;
    bool droppingUntilKeyframe_ = false;
    link::PeriodicGate queueFullGate_{60};
    std::atomic<bool> closed_{false};

    // Decoding thread only.
    AVCodecContext* context_;
    AVFrame* picture_ = nullptr;
    std::array<PacketMeta, metaRingSize> meta_{};
    std::int64_t nextNumber_ = 0;

    // Converting thread only; it and three helpers convert a picture in stripes.
    static constexpr int convertStripes = 4;
    BgraConverter converter_{convertStripes};
    std::shared_ptr<cv::PixelBufferPool> pool_;

    std::thread convertingThread_;
    std::thread decodingThread_;
};

// Makes FfmpegHevcSessions, all with the same pool maker.
HevcSessionFactory ffmpegHevcSessionFactory(PixelBufferPoolMaker makePool = {});

}  // namespace orvane::app

#pragma once
// orvane-phone's camera: a moving test picture that carries its frame counter
// (FrameCounterPattern), encoded as HEVC with libx265 through libavcodec at the
// size and rate the desktop asked for, and handed out as the link's videoFormat
// and videoFrame frames on a thread of its own, so that encoding never holds up
// the link thread.

#include "link/link_frame.hpp"
#include "link/stream_config.hpp"
#include "link/video_payloads.hpp"
#include "platform/bytes.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orvane::tools {

struct I420View;

// The encoder could not be opened or failed.
class EncoderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// libx265 with low-latency settings: tune zerolatency, no B-frames, a keyframe
// (IDR) every second, parameter sets repeated before every keyframe.
class HevcEncoder {
public:
    // One access unit as the link carries it: the parameter sets it began with
    // (taken out of the stream), and the rest of its NAL units each behind a
    // 4-byte big-endian length.
    struct AccessUnit {
        std::optional<link::VideoParameterSets> parameterSets;
        bool isKeyframe = false;
        Bytes nalUnits;
        bool operator==(const AccessUnit&) const = default;
    };

    // Throws EncoderError when libx265 is missing or refuses the format.
    explicit HevcEncoder(const link::StreamConfig& config);
    ~HevcEncoder();
    HevcEncoder(const HevcEncoder&) = delete;
    HevcEncoder& operator=(const HevcEncoder&) = delete;

    const link::StreamConfig& config() const { return config_; }

    // The next picture to encode, writable until encode() is called.
    I420View picture();
    // Encodes the picture; with zero latency that gives one access unit per
    // picture. Throws EncoderError.
    std::vector<AccessUnit> encode(bool forceKeyframe);

    // An Annex B byte stream (start codes 00 00 01 or 00 00 00 01) as an access
    // unit: VPS, SPS and PPS go to parameterSets (absent when there are none), a
    // random-access picture (NAL types 16 to 21) makes it a keyframe, access unit
    // delimiters are dropped.
    static AccessUnit fromAnnexB(ByteView stream);

private:
    void release();

    link::StreamConfig config_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::int64_t nextPts_ = 0;
};

class SyntheticCamera {
public:
    // Called on the camera's thread with each frame to send, in order: a
    // videoFormat frame before every keyframe, then videoFrame frames.
    using Sink = std::function<void(const link::LinkFrame&)>;
    // Called on the camera's thread when the encoder cannot run; the camera then
    // waits for the next configure().
    using ErrorSink = std::function<void(const std::string&)>;

    // Presentation times are in this many units per second, counted from the
    // camera's creation.
    static constexpr std::int32_t timescale = 90000;

    // Sizes and rates it encodes; outside them configure() throws std::invalid_argument.
    static constexpr int maxSide = 8192;
    static constexpr int maxFps = 120;
    // Why the configuration cannot be encoded, or absent when it can.
    static std::optional<std::string> unsupported(const link::StreamConfig& config);

    SyntheticCamera(Sink sink, ErrorSink onError);
    // Stops and joins the thread.
    ~SyntheticCamera();
    SyntheticCamera(const SyntheticCamera&) = delete;
    SyntheticCamera& operator=(const SyntheticCamera&) = delete;

    // Starts streaming in this format, or switches to it (a new encoder, so the
    // next frame is a keyframe). The same format again only asks for a keyframe.
    void configure(const link::StreamConfig& config);
    // The next frame is a keyframe (with its videoFormat frame before it).
    void requestKeyframe();
    // Stops streaming; the sink is not called after this returns, until the next configure().
    void stop();

    std::optional<link::StreamConfig> config() const;

private:
    void run();

    Sink sink_;
    ErrorSink onError_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<link::StreamConfig> config_;  // guarded by mutex_
    std::uint64_t generation_ = 0;              // guarded by mutex_; grows with every configure() and stop()
    bool quitting_ = false;                     // guarded by mutex_
    std::atomic<bool> keyframeRequested_{false};
    std::mutex emitting_;  // held while the sink runs, so stop() can wait one out
    std::thread thread_;
};

}  // namespace orvane::tools

#pragma once
// Turns the phone's HEVC stream into BGRA sample buffers.
//
// The controller hands it the parameter sets of every videoFormat frame (configure) and
// every access unit it accepts (decode), both on the UI thread. The decoder keeps one
// session for the current sets; decode() checks the access unit, makes the one copy of its
// NAL bytes and queues it; the session decodes on its own output thread, where each
// picture is wrapped as a sample buffer carrying the phone's presentation time and the
// video epoch it was submitted in, and handed to onFrame. No scaling, no keyframe gating
// (the controller drops frames until a keyframe).
//
// Teardown: the destructor invalidates the session (stops and joins its output thread)
// before any member goes, so no picture in flight reaches a destroyed decoder. onFrame is
// set and called under one mutex: once setOnFrame returns, the previous callback is not
// running and is never called again.

#include "app/core/hevc_format.hpp"
#include "app/core/hevc_session.hpp"
#include "link/periodic_gate.hpp"
#include "link/video_payloads.hpp"
#include "platform/bytes.hpp"
#include "platform/coremedia/sample_buffer.hpp"
#include "platform/oslog/logger.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::app {

class VideoDecoder {
public:
    using OnFrame = std::function<void(cm::SampleBufferRef frame)>;

    // Sessions come from the factory; by default FfmpegHevcSessions.
    explicit VideoDecoder(HevcSessionFactory makeSession = {});
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // UI thread. The sets of a videoFormat frame in wire order. Fewer than two: logged,
    // nothing changes. The sets in use while a session exists: nothing happens. The sets
    // in use without a session (its creation failed, or invalidate()): a new session is
    // tried. Other sets: a new format is built and, when that works, the old session is
    // invalidated and a new one made.
    void configure(const std::vector<Bytes>& sets);

    // UI thread. Queues one access unit. Dropped without a log when there is no session,
    // when nalUnits is empty, when ptsTimescale is 0 or less, or when its 4-byte lengths
    // are 0 or do not tile it exactly; none of that reaches the decoder. isKeyframe is not
    // looked at.
    //
    // lastByteAt, when given, is the link's stamp of the frame's last byte
    // (LinkEvent::Received::lastByteAt): the delivered buffer carries it as the
    // linkLastByteAt sample attachment, so latency can be measured up to the sink.
    // The view form reads the NAL bytes where they lie in the videoFrame payload.
    void decode(const link::EncodedVideoFrameView& frame, std::optional<std::uint64_t> lastByteAt = std::nullopt);

    // UI thread. The epoch that access units queued from now on carry; every buffer
    // delivered has the epoch of its access unit as the videoEpoch sample attachment.
    void setVideoEpoch(VideoEpoch epoch) { epoch_ = epoch; }
    VideoEpoch videoEpoch() const { return epoch_; }

    // Any thread. Receives each decoded frame on the session's output thread; must not
    // call setOnFrame itself. Empty: decoded frames are wrapped and discarded.
    void setOnFrame(OnFrame onFrame);

    // UI thread. Invalidates and drops the session: nothing more is delivered, decode()
    // drops frames until a configure() makes a new session. The format and sets stay.
    void invalidate();

private:
    void makeSession();
    void decoderOutputCallback(HevcDecodedFrame frame);
    void deliver(HevcDecodedFrame frame);

    oslog::Logger log_{"com.vextor82.orvane.link", "VideoDecoder"};
    HevcSessionFactory makeSession_;

    // UI thread only.
    std::optional<HevcFormat> formatDescription_;
    std::optional<std::vector<Bytes>> currentParameterSets_;
    link::PeriodicGate sessionFailureGate_{30};
    VideoEpoch epoch_ = 0;

    std::mutex onFrameMutex_;
    OnFrame onFrame_;

    // UI thread only. Last, so that even without the destructor's invalidate() the
    // session would stop before the members its output thread uses go.
    std::unique_ptr<HevcSession> session_;
};

}  // namespace orvane::app

/*
 * Feeds access units to a decoding session and wraps the resulting pictures as timed sample
 * buffers. decode has no effect until configure has produced a session. Packets go in on the UI
 * thread; pictures come back on the session's output thread through decoderOutputCallback and
 * deliver, which touch no member except onFrame_ and its mutex.
 */
#include "app/core/video_decoder.hpp"

#include "app/core/ffmpeg_hevc_session.hpp"

namespace orvane::app {

VideoDecoder::VideoDecoder(HevcSessionFactory makeSession)
    : makeSession_(makeSession ? std::move(makeSession) : ffmpegHevcSessionFactory()) {}

VideoDecoder::~VideoDecoder() { invalidate(); }

void VideoDecoder::configure(const std::vector<Bytes>& sets) {
    if (sets.size() < 2) {
        log_.error("need at least SPS+PPS, got {}", static_cast<std::int64_t>(sets.size()));
        return;
    }
    if (currentParameterSets_ == sets) {
        // The same sets again: keep a running session; retry one whose creation failed,
        // since the phone re-sends the same sets and would otherwise never get video back.
        if (!session_) makeSession();
        return;
    }
    auto built = HevcFormat::fromParameterSets(sets);
    // A failed build leaves the format, the recorded sets and a running session as they were. The
    // new sets are not recorded, so receiving them again repeats the build.
    if (const auto* status = std::get_if<std::int32_t>(&built)) {
        log_.error("format description build failed: {}", *status);
        return;
    }
    formatDescription_ = std::move(std::get<HevcFormat>(built));
    currentParameterSets_ = sets;
    makeSession();
}

void VideoDecoder::makeSession() {
    // The old session is stopped before the new one is created, so the two never deliver side by
    // side. If creation then fails, no session is left and decode drops frames.
    if (session_) {
        session_->invalidate();
        session_.reset();
    }
    if (!formatDescription_) return;
    HevcSessionCreation made =
        makeSession_(*formatDescription_, [this](HevcDecodedFrame frame) { decoderOutputCallback(std::move(frame)); });
    if (made.status != 0 || !made.session) {
        // Each repeat of the same sets retries a failed creation, so the gate thins out the log
        // lines until a success resets it.
        if (sessionFailureGate_.tick()) log_.error("decompression session create failed: {}", made.status);
        return;
    }
    session_ = std::move(made.session);
    sessionFailureGate_.reset();
    log_.info("decoder ready");
}

void VideoDecoder::decode(const link::EncodedVideoFrameView& frame, std::optional<std::uint64_t> lastByteAt) {
    if (!session_ || !formatDescription_) return;
    // The timescale is the divisor of the time: a value of 3000 at a timescale of 90000 means 1/30
    // s, so 0 or less gives no usable time.
    if (frame.ptsTimescale <= 0) return;
    const cm::MediaTime time = cm::MediaTime::make(frame.ptsValue, frame.ptsTimescale);
    auto packet = HevcPacket::fromLengthPrefixed(frame.nalUnits, time, epoch_, lastByteAt);
    if (!packet) return;
    session_->decode(std::move(*packet));
}

void VideoDecoder::setOnFrame(OnFrame onFrame) {
    std::lock_guard lock(onFrameMutex_);
    onFrame_ = std::move(onFrame);
}

void VideoDecoder::invalidate() {
    // The destructor calls this as well, so after an explicit invalidate the second call finds no
    // session and returns.
    if (!session_) return;
    session_->invalidate();
    session_.reset();
}

void VideoDecoder::decoderOutputCallback(HevcDecodedFrame frame) {
    // The session is invalidated (its thread joined) before this decoder goes, so the
    // decoder is alive for the whole call.
    if (frame.status != 0 || !frame.image) return;
    deliver(std::move(frame));
}

void VideoDecoder::deliver(HevcDecodedFrame frame) {
    // Only the presentation time is filled in; the other two times stay marked invalid.
    const cm::SampleTimingInfo timing{cm::MediaTime::invalid(), frame.presentationTime, cm::MediaTime::invalid()};
    cm::SampleBufferRef sample = cm::SampleBuffer::make(std::move(frame.image), timing);
    if (!sample) return;
    sample->setSampleAttachment(cm::keys::videoEpoch, std::uint64_t{frame.epoch});
    if (frame.lastByteAt) sample->setSampleAttachment(cm::keys::linkLastByteAt, *frame.lastByteAt);
    // Locked only once the sample is ready, so setOnFrame waits for a running callback but not for
    // the wrapping.
    std::lock_guard lock(onFrameMutex_);
    if (onFrame_) onFrame_(std::move(sample));
}

}  // namespace orvane::app

#include "app/core/ffmpeg_hevc_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::app {

namespace {

// The epoch in the high 32 bits, the timescale in the low 32 bits.
std::int64_t packOpaque(VideoEpoch epoch, std::int32_t timescale) {
    return static_cast<std::int64_t>(std::uint64_t{epoch} << 32 | static_cast<std::uint32_t>(timescale));
}

void unpackOpaque(std::int64_t opaque, VideoEpoch& epoch, std::int32_t& timescale) {
    const auto bits = static_cast<std::uint64_t>(opaque);
    epoch = static_cast<VideoEpoch>(bits >> 32);
    timescale = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

}  // namespace

HevcSessionCreation FfmpegHevcSession::create(const HevcFormat& format, HevcOutputCallback output,
                                              PixelBufferPoolMaker makePool) {
    const AVCodec* codec = avcodec_find_decoder_by_name("hevc");
    if (!codec) return {AVERROR_DECODER_NOT_FOUND, nullptr};
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return {AVERROR(ENOMEM), nullptr};

    const Bytes& extradata = format.extradata();
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) {
        avcodec_free_context(&context);
        return {AVERROR(ENOMEM), nullptr};
    }
    std::memcpy(context->extradata, extradata.data(), extradata.size());
    context->extradata_size = static_cast<int>(extradata.size());

    const HevcThreading threading = hevcThreading(format.pictureParameterSet(), format.width(), format.height());
    context->thread_type = threading.type == HevcThreadType::slice ? FF_THREAD_SLICE : FF_THREAD_FRAME;
    context->thread_count = threading.threadCount;
    if (threading.lowDelay) context->flags |= AV_CODEC_FLAG_LOW_DELAY;

    if (const int status = avcodec_open2(context, codec, nullptr); status < 0) {
        avcodec_free_context(&context);
        return {status, nullptr};
    }
    if (!makePool) makePool = [](int width, int height) { return cv::PixelBufferPool::create(width, height); };
    std::unique_ptr<FfmpegHevcSession> session(
        new FfmpegHevcSession(context, threading, std::move(output), std::move(makePool)));
    if (!session->picture_) return {AVERROR(ENOMEM), nullptr};
    return {0, std::move(session)};
}

FfmpegHevcSession::FfmpegHevcSession(AVCodecContext* context, HevcThreading threading, HevcOutputCallback output,
                                     PixelBufferPoolMaker makePool)
    : log_("com.vextor82.orvane.link", "VideoDecoder"),
      threading_(threading),
      output_(std::move(output)),
      makePool_(std::move(makePool)),
      context_(context),
      picture_(av_frame_alloc()) {
    if (picture_) worker_ = std::thread([this] { run(); });
}

FfmpegHevcSession::~FfmpegHevcSession() {
    invalidate();
    av_frame_free(&picture_);
    avcodec_free_context(&context_);
}

void FfmpegHevcSession::decode(HevcPacket packet) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const bool full = queue_.size() >= maxQueuedPackets;
    if (full || (droppingUntilKeyframe_ && !packet.isRandomAccess())) {
        droppingUntilKeyframe_ = true;
        if (queueFullGate_.tick()) log_.error("decoder queue full — dropping until the next keyframe");
        return;
    }
    droppingUntilKeyframe_ = false;
    queue_.push_back(std::move(packet));
    wake_.notify_one();
}

void FfmpegHevcSession::invalidate() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
        // The output thread cannot wait for itself; going on would free the decoder under it.
        std::fputs("FfmpegHevcSession invalidated from its own output callback\n", stderr);
        std::abort();
    }
    worker_.join();
}

void FfmpegHevcSession::run() {
    ::pthread_setname_np(::pthread_self(), "hevc-decode");
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        HevcPacket packet = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        decodeOne(packet);
    }
}

void FfmpegHevcSession::decodeOne(const HevcPacket& packet) {
    context_->reordered_opaque = packOpaque(packet.epoch(), packet.presentationTime().timescale);
    if (const int status = avcodec_send_packet(context_, packet.avPacket()); status < 0) {
        emit({status, nullptr, packet.presentationTime(), packet.epoch()});
        return;
    }
    while (!closed_) {
        const int status = avcodec_receive_frame(context_, picture_);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status < 0) {
            emit({status, nullptr, cm::MediaTime::invalid(), packet.epoch()});
            return;
        }
        deliverPicture(*picture_);
        av_frame_unref(picture_);
    }
}

void FfmpegHevcSession::deliverPicture(AVFrame& picture) {
    VideoEpoch epoch = 0;
    std::int32_t timescale = 0;
    unpackOpaque(picture.reordered_opaque, epoch, timescale);
    const std::int64_t value = picture.pts != AV_NOPTS_VALUE ? picture.pts : picture.best_effort_timestamp;
    const cm::MediaTime time = value != AV_NOPTS_VALUE ? cm::MediaTime::make(value, timescale) : cm::MediaTime{};

    if (picture.decode_error_flags != 0 || (picture.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        emit({AVERROR_INVALIDDATA, nullptr, time, epoch});
        return;
    }
    if (!pool_ || pool_->width() != picture.width || pool_->height() != picture.height)
        pool_ = makePool_(picture.width, picture.height);
    std::shared_ptr<cv::PixelBuffer> image = pool_ ? pool_->createPixelBuffer() : nullptr;
    if (!image) {
        emit({AVERROR(ENOMEM), nullptr, time, epoch});
        return;
    }
    if (const int status = converter_.convert(picture, *image); status != 0) {
        emit({status, nullptr, time, epoch});
        return;
    }
    emit({0, std::move(image), time, epoch});
}

void FfmpegHevcSession::emit(HevcDecodedFrame frame) {
    if (closed_ || !output_) return;
    output_(std::move(frame));
}

HevcSessionFactory ffmpegHevcSessionFactory(PixelBufferPoolMaker makePool) {
    return [makePool](const HevcFormat& format, HevcOutputCallback output) {
        return FfmpegHevcSession::create(format, std::move(output), makePool);
    };
}

}  // namespace orvane::app

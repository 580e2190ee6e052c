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
    if (!picture_) return;
    convertingThread_ = std::thread([this] { convertLoop(); });
    decodingThread_ = std::thread([this] { decodeLoop(); });
}

FfmpegHevcSession::~FfmpegHevcSession() {
    invalidate();
    av_frame_free(&picture_);
    avcodec_free_context(&context_);
}

std::size_t FfmpegHevcSession::queuedPackets() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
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
    std::optional<Handoff> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    convertWake_.notify_all();
    for (auto* thread : {&decodingThread_, &convertingThread_}) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id()) {
            // The output thread cannot wait for itself; going on would free the decoder under it.
            std::fputs("FfmpegHevcSession invalidated from its own output callback\n", stderr);
            std::abort();
        }
        thread->join();
    }
    std::lock_guard lock(mutex_);
    if (waiting_) av_frame_free(&waiting_->picture);
    waiting_.reset();
}

void FfmpegHevcSession::decodeLoop() {
    ::pthread_setname_np(::pthread_self(), "hevc-decode");
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || (!queue_.empty() && !waiting_); });
        if (closed_) return;
        HevcPacket packet = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        decodeOne(packet);
    }
}

void FfmpegHevcSession::decodeOne(const HevcPacket& packet) {
    const std::int64_t number = nextNumber_++;
    meta_[std::size_t(number) % metaRingSize] =
        PacketMeta{number, packet.presentationTime().timescale, packet.epoch(), packet.lastByteAt()};
    context_->reordered_opaque = number;
    if (const int status = avcodec_send_packet(context_, packet.avPacket()); status < 0) {
        handOff({nullptr, {status, nullptr, packet.presentationTime(), packet.epoch(), packet.lastByteAt()}});
        return;
    }
    while (!closed_) {
        const int status = avcodec_receive_frame(context_, picture_);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status < 0) {
            handOff({nullptr, {status, nullptr, cm::MediaTime::invalid(), packet.epoch(), std::nullopt}});
            return;
        }
        // The time, epoch and stamp of the access unit this picture came from.
        HevcDecodedFrame like;
        const PacketMeta& meta = meta_[std::size_t(picture_->reordered_opaque) % metaRingSize];
        const bool known = picture_->reordered_opaque >= 0 && meta.number == picture_->reordered_opaque;
        const std::int64_t value = picture_->pts != AV_NOPTS_VALUE ? picture_->pts : picture_->best_effort_timestamp;
        like.presentationTime = value != AV_NOPTS_VALUE && known ? cm::MediaTime::make(value, meta.timescale)
                                                                 : cm::MediaTime{};
        like.epoch = known ? meta.epoch : packet.epoch();
        like.lastByteAt = known ? meta.lastByteAt : std::nullopt;
        if (picture_->decode_error_flags != 0 || (picture_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            av_frame_unref(picture_);
            like.status = AVERROR_INVALIDDATA;
            if (!handOff({nullptr, like})) return;
            continue;
        }
        AVFrame* owned = av_frame_alloc();
        if (!owned) {
            av_frame_unref(picture_);
            like.status = AVERROR(ENOMEM);
            if (!handOff({nullptr, like})) return;
            continue;
        }
        av_frame_move_ref(owned, picture_);
        if (!handOff({owned, like})) return;
    }
}

bool FfmpegHevcSession::handOff(Handoff item) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return closed_ || !waiting_; });
    if (closed_) {
        av_frame_free(&item.picture);
        return false;
    }
    waiting_ = std::move(item);
    convertWake_.notify_one();
    return true;
}

void FfmpegHevcSession::convertLoop() {
    ::pthread_setname_np(::pthread_self(), "hevc-convert");
    for (;;) {
        std::unique_lock lock(mutex_);
        convertWake_.wait(lock, [this] { return closed_ || waiting_; });
        if (closed_) return;
        Handoff item = std::move(*waiting_);
        waiting_.reset();
        lock.unlock();
        wake_.notify_all();  // room for the next picture, and for taking the next access unit
        if (item.picture) {
            deliverPicture(*item.picture, item.report);
            av_frame_free(&item.picture);
        } else {
            emit(std::move(item.report));
        }
    }
}

void FfmpegHevcSession::deliverPicture(AVFrame& picture, const HevcDecodedFrame& like) {
    HevcDecodedFrame out = like;
    if (!pool_ || pool_->width() != picture.width || pool_->height() != picture.height)
        pool_ = makePool_(picture.width, picture.height);
    std::shared_ptr<cv::PixelBuffer> image = pool_ ? pool_->createPixelBuffer() : nullptr;
    if (!image) {
        out.status = AVERROR(ENOMEM);
        emit(std::move(out));
        return;
    }
    if (const int status = converter_.convert(picture, *image); status != 0) {
        out.status = status;
        emit(std::move(out));
        return;
    }
    out.image = std::move(image);
    emit(std::move(out));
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

#include "tools/orvane-phone/synthetic_camera.hpp"

#include "tools/orvane-phone/frame_counter_pattern.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <chrono>

namespace orvane::tools {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

constexpr int nalVps = 32;
constexpr int nalSps = 33;
constexpr int nalPps = 34;
constexpr int nalAud = 35;

// The NAL units of an Annex B stream, without their start codes.
std::vector<ByteView> splitAnnexB(ByteView s) {
    std::vector<ByteView> units;
    std::size_t start = std::string::npos;  // first byte of the unit being read
    std::size_t i = 0;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                while (end > start && s[end - 1] == 0) --end;  // a 4-byte start code's leading zero
                units.push_back(s.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < s.size()) units.push_back(s.subspan(start));
    return units;
}

}  // namespace

// HevcEncoder

HevcEncoder::AccessUnit HevcEncoder::fromAnnexB(ByteView stream) {
    AccessUnit unit;
    link::VideoParameterSets sets;
    for (const auto nal : splitAnnexB(stream)) {
        if (nal.size() < 2) continue;  // not even a NAL header
        const int type = (nal[0] >> 1) & 0x3f;
        if (type == nalVps || type == nalSps || type == nalPps) {
            sets.sets.emplace_back(nal.begin(), nal.end());
            continue;
        }
        if (type == nalAud) continue;
        if (type >= 16 && type <= 21) unit.isKeyframe = true;
        const auto n = static_cast<std::uint32_t>(nal.size());
        unit.nalUnits.insert(unit.nalUnits.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        unit.nalUnits.insert(unit.nalUnits.end(), nal.begin(), nal.end());
    }
    if (!sets.sets.empty()) unit.parameterSets = std::move(sets);
    return unit;
}

HevcEncoder::HevcEncoder(const link::StreamConfig& config) : config_(config) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) throw EncoderError("libavcodec has no libx265 encoder");
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) {
        release();
        throw EncoderError("out of memory for the encoder");
    }
    context_->width = config.width;
    context_->height = config.height;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = AVRational{1, config.fps};
    context_->framerate = AVRational{config.fps, 1};
    context_->gop_size = config.fps;
    context_->max_b_frames = 0;
    context_->bit_rate = config.bitrate();
    // Parameter sets stay in the stream (no global header): they come before
    // every keyframe, and are taken out of it for the videoFormat frame.
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context_->priv_data, "forced-idr", "1", 0);
    const auto params = fmt::format(
        "keyint={0}:min-keyint={0}:scenecut=0:open-gop=0:bframes=0:repeat-headers=1:info=0:log-level=error",
        config.fps);
    av_opt_set(context_->priv_data, "x265-params", params.c_str(), 0);
    if (const int rc = avcodec_open2(context_, codec, nullptr); rc < 0) {
        const auto reason = avError(rc);
        release();
        throw EncoderError(fmt::format("libx265 refused {}×{} at {} fps: {}", config.width, config.height, config.fps,
                                       reason));
    }
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = config.width;
    frame_->height = config.height;
    if (const int rc = av_frame_get_buffer(frame_, 0); rc < 0) {
        const auto reason = avError(rc);
        release();
        throw EncoderError("no picture buffer: " + reason);
    }
}

HevcEncoder::~HevcEncoder() { release(); }

void HevcEncoder::release() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

I420View HevcEncoder::picture() {
    // The encoder may still hold the last picture's buffer.
    if (const int rc = av_frame_make_writable(frame_); rc < 0) throw EncoderError("picture buffer: " + avError(rc));
    return {frame_->width,   frame_->height,  frame_->data[0], frame_->linesize[0], frame_->data[1],
            frame_->linesize[1], frame_->data[2], frame_->linesize[2]};
}

std::vector<HevcEncoder::AccessUnit> HevcEncoder::encode(bool forceKeyframe) {
    frame_->pts = nextPts_++;
    frame_->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (const int rc = avcodec_send_frame(context_, frame_); rc < 0) throw EncoderError("encode: " + avError(rc));
    std::vector<AccessUnit> units;
    for (;;) {
        const int rc = avcodec_receive_packet(context_, packet_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) throw EncoderError("encode: " + avError(rc));
        units.push_back(fromAnnexB(ByteView(packet_->data, static_cast<std::size_t>(packet_->size))));
        av_packet_unref(packet_);
    }
    return units;
}

// SyntheticCamera

std::optional<std::string> SyntheticCamera::unsupported(const link::StreamConfig& c) {
    if (c.width <= 0 || c.height <= 0 || c.fps <= 0) return "a size and rate above zero";
    if (c.width % 2 || c.height % 2) return "even width and height";
    if (!FrameCounterPattern::fits(c.width, c.height)) {
        return fmt::format("at least {}×{}", FrameCounterPattern::minWidth, FrameCounterPattern::minHeight);
    }
    if (c.width > maxSide || c.height > maxSide) return fmt::format("at most {} pixels a side", maxSide);
    if (c.fps > maxFps) return fmt::format("at most {} frames per second", maxFps);
    return std::nullopt;
}

SyntheticCamera::SyntheticCamera(Sink sink, ErrorSink onError)
    : sink_(std::move(sink)), onError_(std::move(onError)) {}

SyntheticCamera::~SyntheticCamera() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SyntheticCamera::configure(const link::StreamConfig& config) {
    if (const auto why = unsupported(config)) {
        throw std::invalid_argument(fmt::format("{}×{} at {} fps: the camera needs {}", config.width, config.height,
                                                config.fps, *why));
    }
    keyframeRequested_ = true;
    {
        std::lock_guard lock(mutex_);
        if (config_ != config) {
            config_ = config;
            ++generation_;
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void SyntheticCamera::requestKeyframe() { keyframeRequested_ = true; }

void SyntheticCamera::stop() {
    {
        std::lock_guard lock(mutex_);
        config_.reset();
        ++generation_;
    }
    changed_.notify_all();
    // A frame on its way to the sink finishes; later ones see the new generation.
    std::lock_guard wait(emitting_);
}

std::optional<link::StreamConfig> SyntheticCamera::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void SyntheticCamera::run() {
    using clock = std::chrono::steady_clock;
    const auto origin = clock::now();
    std::unique_ptr<HevcEncoder> encoder;
    std::uint32_t counter = 0;
    auto next = clock::now();

    std::unique_lock lock(mutex_);
    for (;;) {
        if (quitting_) return;
        if (!config_) {
            encoder.reset();
            changed_.wait(lock);
            continue;
        }
        const auto config = *config_;
        const auto generation = generation_;
        if (!encoder || encoder->config() != config) {
            lock.unlock();
            std::optional<std::string> failure;
            try {
                encoder.reset();
                encoder = std::make_unique<HevcEncoder>(config);
            } catch (const EncoderError& e) {
                failure = e.what();
            }
            lock.lock();
            if (failure) {
                if (generation_ == generation) config_.reset();
                lock.unlock();
                if (onError_) onError_(*failure);
                lock.lock();
            }
            next = clock::now();
            continue;
        }
        const bool woken = changed_.wait_until(lock, next, [&] {
            return quitting_ || generation_ != generation;
        });
        if (woken) continue;
        lock.unlock();

        std::vector<link::LinkFrame> frames;
        std::optional<std::string> failure;
        try {
            FrameCounterPattern::paint(counter, encoder->picture());
            const auto pts = std::chrono::duration_cast<std::chrono::microseconds>(next - origin).count() * timescale /
                             1'000'000;
            for (auto& unit : encoder->encode(keyframeRequested_.exchange(false))) {
                if (unit.parameterSets) frames.push_back(link::videoFormatFrame(*unit.parameterSets));
                frames.push_back(link::videoFrameFrame({unit.isKeyframe, pts, timescale, std::move(unit.nalUnits)}));
            }
        } catch (const EncoderError& e) {
            failure = e.what();
        }
        {
            std::lock_guard emit(emitting_);
            bool current = false;
            {
                std::lock_guard check(mutex_);
                current = generation_ == generation && !quitting_;
            }
            if (current) {
                for (const auto& frame : frames) sink_(frame);
            }
        }
        ++counter;
        const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / config.fps));
        next += period;
        // Behind (a slow machine, a large format): skip the lost ticks rather than burst.
        if (const auto now = clock::now(); next < now) next = now;
        lock.lock();
        if (failure) {
            encoder.reset();
            if (generation_ == generation) config_.reset();
            lock.unlock();
            if (onError_) onError_(*failure);
            lock.lock();
        }
    }
}

}  // namespace orvane::tools

#include "tests/app/core/hevc_fixture.hpp"

#include "app/core/hevc_format.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>


namespace orvane::fixtures {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr Rgb bars[8] = {
    {235, 235, 235}, {230, 200, 20}, {20, 200, 210}, {30, 190, 40},
    {200, 40, 190}, {210, 30, 40}, {40, 50, 200}, {16, 16, 16},
};

Rgb patternAt(int width, int height, int index, int x, int y) {
    const int squareSize = std::max(2, height / 6) & ~1;
    const int squareX = (8 + 16 * index) % std::max(1, width - squareSize);
    const int squareY = height / 6 & ~1;
    if (x >= squareX && x < squareX + squareSize && y >= squareY && y < squareY + squareSize) return {255, 255, 255};
    if (y < height * 2 / 3) return bars[std::min(7, x * 8 / width)];
    const auto level = static_cast<std::uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
    return {level, level, level};
}

// BT.709, limited range, as the stream (which names no matrix) is read back.
struct Yuv {
    double y, cb, cr;  // y in 0..1, cb and cr in -0.5..0.5
};

Yuv toYuv(Rgb c) {
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {y, (b - y) / 1.8556, (r - y) / 1.5748};
}

using FramePtr = std::unique_ptr<AVFrame, decltype([](AVFrame* f) { av_frame_free(&f); })>;
using PacketPtr = std::unique_ptr<AVPacket, decltype([](AVPacket* p) { av_packet_free(&p); })>;
using ContextPtr = std::unique_ptr<AVCodecContext, decltype([](AVCodecContext* c) { avcodec_free_context(&c); })>;

template <typename Sample>
void fillPlanes(AVFrame& frame, const Bytes& picture, int maxValue) {
    const int w = frame.width, h = frame.height;
    const double scale = maxValue == 1023 ? 4.0 : 1.0;
    std::vector<Yuv> yuv(std::size_t(w) * std::size_t(h));
    for (std::size_t i = 0; i < yuv.size(); ++i) {
        const std::uint8_t* p = picture.data() + i * 4;
        yuv[i] = toYuv(Rgb{p[2], p[1], p[0]});
    }
    auto quantised = [&](double v) { return static_cast<Sample>(std::clamp(v + 0.5, 0.0, double(maxValue))); };
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<Sample*>(frame.data[0] + std::ptrdiff_t(y) * frame.linesize[0]);
        for (int x = 0; x < w; ++x) row[x] = quantised(scale * (16 + 219 * yuv[std::size_t(y) * w + x].y));
    }
    for (int y = 0; y < (h + 1) / 2; ++y) {
        auto* cb = reinterpret_cast<Sample*>(frame.data[1] + std::ptrdiff_t(y) * frame.linesize[1]);
        auto* cr = reinterpret_cast<Sample*>(frame.data[2] + std::ptrdiff_t(y) * frame.linesize[2]);
        for (int x = 0; x < (w + 1) / 2; ++x) {
            // The mean of the 2 × 2 pixels each chroma sample covers.
            double sumB = 0, sumR = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const int px = std::min(w - 1, 2 * x + dx), py = std::min(h - 1, 2 * y + dy);
                    const Yuv& v = yuv[std::size_t(py) * std::size_t(w) + std::size_t(px)];
                    sumB += v.cb;
                    sumR += v.cr;
                }
            }
            cb[x] = quantised(scale * (128 + 224 * sumB / 4));
            cr[x] = quantised(scale * (128 + 224 * sumR / 4));
        }
    }
}

void addGrain(Bytes& picture, int amount, std::uint32_t seed) {
    std::uint32_t state = 0x9E3779B9u ^ (seed * 0x85EBCA6Bu);
    const int span = 2 * amount + 1;
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        state = state * 1664525u + 1013904223u;  // a fixed LCG: the same grain on every run
        const int delta = int((state >> 16) % std::uint32_t(span)) - amount;
        for (int c = 0; c < 3; ++c) picture[i + c] = std::uint8_t(std::clamp(int(picture[i + c]) + delta, 0, 255));
    }
}

void fail(const std::string& what, int status = 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (status) av_strerror(status, text, sizeof text);
    throw std::runtime_error("HEVC fixture: " + what + (status ? std::string(": ") + text : std::string()));
}

}  // namespace

Bytes testPicture(int width, int height, int index) {
    Bytes picture(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = patternAt(width, height, index, x, y);
            std::uint8_t* p = picture.data() + (std::size_t(y) * width + x) * 4;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
    return picture;
}

std::vector<ByteView> splitAnnexB(ByteView stream) {
    std::vector<ByteView> units;
    const std::size_t n = stream.size();
    std::size_t start = std::string::npos;
    std::size_t i = 0;
    while (i + 2 < n) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                while (end > start && stream[end - 1] == 0) --end;  // a 4-byte start code's zero, trailing zeros
                units.push_back(stream.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < n) {
        std::size_t end = n;
        while (end > start && stream[end - 1] == 0) --end;
        units.push_back(stream.subspan(start, end - start));
    }
    return units;
}

Bytes lengthPrefixed(const std::vector<ByteView>& nalUnits) {
    Bytes out;
    for (ByteView unit : nalUnits) {
        const auto size = static_cast<std::uint32_t>(unit.size());
        out.insert(out.end(), {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                               std::uint8_t(size)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

BgraDifference bgraDifference(const std::uint8_t* a, std::size_t aBytesPerRow, const std::uint8_t* b,
                              std::size_t bBytesPerRow, int width, int height) {
    BgraDifference d;
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int diff = std::abs(int(a[y * aBytesPerRow + x * 4 + c]) - int(b[y * bBytesPerRow + x * 4 + c]));
                sum += diff;
                d.maxAbsolute = std::max(d.maxAbsolute, diff);
            }
        }
    }
    d.meanAbsolute = width > 0 && height > 0 ? sum / (3.0 * width * height) : 0;
    return d;
}

HevcFixture makeHevcFixture(const HevcFixtureOptions& options) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) fail("libavcodec has no libx265 encoder");
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) fail("no encoder context");
    context->width = options.width;
    context->height = options.height;
    context->pix_fmt = options.bitDepth == 10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, options.ptsTimescale};
    context->framerate = AVRational{options.ptsTimescale, static_cast<int>(options.ptsStep)};
    context->gop_size = options.keyframeInterval;
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(context->priv_data, "preset", options.preset.c_str(), 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    const std::string params = "log-level=error:info=0:bframes=0:frame-threads=1:crf=" + std::to_string(options.crf) +
                               ":keyint=" + std::to_string(options.keyframeInterval) +
                               (options.wavefronts ? ":wpp=1" : ":wpp=0");
    av_opt_set(context->priv_data, "x265-params", params.c_str(), 0);
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) fail("libx265 open", status);

    HevcFixture fixture;
    fixture.width = options.width;
    fixture.height = options.height;
    for (ByteView unit : splitAnnexB(ByteView(context->extradata, std::size_t(context->extradata_size)))) {
        const int type = unit.empty() ? -1 : app::hevc::nalUnitType(unit[0]);
        if (type == app::hevc::nalTypeVps || type == app::hevc::nalTypeSps || type == app::hevc::nalTypePps)
            fixture.parameterSets.emplace_back(unit.begin(), unit.end());
    }
    if (fixture.parameterSets.size() != 3) fail("extradata without VPS, SPS and PPS");

    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) fail("out of memory");
    frame->format = context->pix_fmt;
    frame->width = options.width;
    frame->height = options.height;

    auto drain = [&] {
        for (;;) {
            const int status = avcodec_receive_packet(context.get(), packet.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status < 0) fail("libx265 encode", status);
            link::EncodedVideoFrame wire;
            wire.isKeyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            wire.ptsValue = packet->pts;
            wire.ptsTimescale = options.ptsTimescale;
            wire.nalUnits = lengthPrefixed(splitAnnexB(ByteView(packet->data, std::size_t(packet->size))));
            fixture.frames.push_back(std::move(wire));
            av_packet_unref(packet.get());
        }
    };
    for (int i = 0; i < options.frames; ++i) {
        if (av_frame_get_buffer(frame.get(), 0) < 0 || av_frame_make_writable(frame.get()) < 0) fail("frame buffer");
        Bytes picture = testPicture(options.width, options.height, i);
        if (options.grain > 0) addGrain(picture, options.grain, std::uint32_t(i));
        if (options.bitDepth == 10)
            fillPlanes<std::uint16_t>(*frame, picture, 1023);
        else
            fillPlanes<std::uint8_t>(*frame, picture, 255);
        frame->pts = options.firstPts + i * options.ptsStep;
        fixture.pictures.push_back(std::move(picture));
        if (const int status = avcodec_send_frame(context.get(), frame.get()); status < 0) fail("libx265 send", status);
        av_frame_unref(frame.get());
        frame->format = context->pix_fmt;
        frame->width = options.width;
        frame->height = options.height;
        drain();
    }
    avcodec_send_frame(context.get(), nullptr);
    drain();
    if (fixture.frames.size() != std::size_t(options.frames)) fail("libx265 gave a different number of frames");
    return fixture;
}

const HevcFixture& smallHevcFixture(int bitDepth, bool wavefronts) {
    static std::mutex mutex;
    static std::map<std::pair<int, bool>, HevcFixture> made;
    std::lock_guard lock(mutex);
    auto it = made.find({bitDepth, wavefronts});
    if (it == made.end()) {
        HevcFixtureOptions options;
        options.bitDepth = bitDepth;
        options.wavefronts = wavefronts;
        it = made.emplace(std::pair{bitDepth, wavefronts}, makeHevcFixture(options)).first;
    }
    return it->second;
}

}  // namespace orvane::fixtures

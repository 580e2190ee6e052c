/*
 * Converts a decoded picture to BGRA at the same size, choosing the path by its pixel format.
 * convert() first checks the destination, then derives matrix and range from the frame, and hands
 * the planes to libyuv, split into row stripes when the converter has workers; formats outside the
 * switch go to swscale. The swscale context, the colorimetry it was set up for and the grey
 * scratch plane are kept between calls without a lock, so one converter must not run two
 * conversions at once.
 */
#include "app/core/bgra_convert.hpp"

#include "app/core/stripe_workers.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvane::app {

namespace {

// Returns a pointer to one of libyuv's own constant tables, so there is nothing to free. Range is
// part of the choice: each matrix has a full-range and a limited-range table.
const libyuv::YuvConstants* libyuvMatrix(const YuvColorimetry& c) {
    switch (c.matrix) {
    case YuvMatrix::bt601: return c.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    case YuvMatrix::bt2020: return c.fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    case YuvMatrix::bt709: break;
    }
    return c.fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
}

int swsColorSpace(YuvMatrix matrix) {
    switch (matrix) {
    case YuvMatrix::bt601: return SWS_CS_ITU601;
    case YuvMatrix::bt2020: return SWS_CS_BT2020;
    case YuvMatrix::bt709: break;
    }
    return SWS_CS_ITU709;
}

// The full-range spellings are deprecated for swscale; it wants the plain format and the
// range given separately.
AVPixelFormat withoutFullRangeSpelling(AVPixelFormat format) {
    // Formats not listed come back unchanged. yuvColorimetry relies on this: a changed result is
    // how it recognises a full-range format.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return format;
    }
}

}  // namespace

YuvColorimetry yuvColorimetry(AVColorSpace colorSpace, AVColorRange colorRange, AVPixelFormat pixelFormat) {
    YuvColorimetry c;
    switch (colorSpace) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_FCC: c.matrix = YuvMatrix::bt601; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: c.matrix = YuvMatrix::bt2020; break;
    default: c.matrix = YuvMatrix::bt709; break;
    }
    // Either sign is enough. A YUVJ420P frame with an unspecified range maps to YUV420P, which
    // differs, so it counts as full range.
    c.fullRange = colorRange == AVCOL_RANGE_JPEG || withoutFullRangeSpelling(pixelFormat) != pixelFormat;
    return c;
}

// The calling thread takes a share too, so 4 stripes need 3 helpers. With 1 or less there is no
// pool and convert() makes a single call for the whole picture.
BgraConverter::BgraConverter(int stripes)
    : workers_(stripes > 1 ? std::make_unique<StripeWorkers>(stripes - 1, "hevc-convert") : nullptr) {}

// sws_freeContext accepts null, which is what sws_ still is if no picture ever needed swscale.
BgraConverter::~BgraConverter() { sws_freeContext(sws_); }

int BgraConverter::convert(const AVFrame& frame, cv::PixelBuffer& destination) {
    std::uint8_t* out = destination.baseAddress();
    // Checked before anything is written. The sizes must match exactly because no path here
    // scales, and the conversions below rely on a positive width and height.
    if (!out || destination.pixelFormat() != cv::pixelFormat32BGRA || frame.width != destination.width() ||
        frame.height != destination.height() || frame.width <= 0 || frame.height <= 0)
        return AVERROR(EINVAL);
    const int outStride = static_cast<int>(destination.bytesPerRow());
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const YuvColorimetry colorimetry = yuvColorimetry(frame.colorspace, frame.color_range, format);

    const libyuv::YuvConstants* matrix = libyuvMatrix(colorimetry);
    const int w = frame.width, h = frame.height;
    const std::uint8_t* y8 = frame.data[0];
    const std::uint8_t* u8 = frame.data[1];
    const std::uint8_t* v8 = frame.data[2];
    // The same planes seen as 16-bit samples. Which set is used depends on the format; the grey
    // cases read only the first plane, as such frames have no chroma.
    const auto* y16 = reinterpret_cast<const std::uint16_t*>(frame.data[0]);
    const auto* u16 = reinterpret_cast<const std::uint16_t*>(frame.data[1]);
    const auto* v16 = reinterpret_cast<const std::uint16_t*>(frame.data[2]);
    // libyuv counts 16-bit strides in samples.
    const int ys = frame.linesize[0], us = frame.linesize[1], vs = frame.linesize[2];
    // Turns libyuv's nonzero failure into an AVERROR, so callers get one kind of code from either
    // library.
    auto done = [](int libyuvResult) { return libyuvResult == 0 ? 0 : AVERROR(EINVAL); };
    // Rows [first, first + rows) of a planar picture whose chroma rows are halved
    // (chromaShift 1) or not (0), converted by one libyuv call per stripe. Stripes start on
    // even rows, so chroma rows are never split.
    const int stripes = workers_ ? workers_->stripes() : 1;
    auto striped = [&](int chromaShift, auto convertRows) {
        if (stripes == 1) return done(convertRows(0, h, 0, 0));
        // Rounded up twice: first so the stripes cover all rows, then to an even count. With h =
        // 1080 and 8 stripes, 135 becomes 136; stripe 7 starts at row 952 and gets the remaining
        // 128 rows.
        const int perStripe = ((h + stripes - 1) / stripes + 1) & ~1;
        // One slot per stripe, so the threads write their results without a lock. A stripe with no
        // rows keeps 0 and counts as success.
        std::vector<int> statuses(std::size_t(stripes), 0);
        // The lambda refers to locals of this call and the statuses are read right after, so run()
        // must not return before every stripe has ended.
        workers_->run([&](int index) {
            const int first = std::min(h, index * perStripe);
            const int rows = std::min(h, first + perStripe) - first;
            // A small picture can leave late stripes empty: with h = 2 and 4 stripes, stripe 0
            // takes both rows. libyuv rejects a height of 0, hence the test. For 4:2:0, luma row
            // 136 goes with chroma row 68.
            if (rows > 0) statuses[std::size_t(index)] = convertRows(first, rows, first >> chromaShift, first);
        });
        for (const int s : statuses) {
            if (s != 0) return done(s);
        }
        return 0;
    };
    // The plane pointers of a stripe starting at luma row y, chroma row c, output row o.
    auto planes8 = [&](auto convert) {
        // convert is captured by copy because it is a parameter of planes8 and is gone once this
        // lambda is returned.
        return [&, convert](int y, int rows, int c, int o) {
            return convert(y8 + std::ptrdiff_t(y) * ys, u8 + std::ptrdiff_t(c) * us, v8 + std::ptrdiff_t(c) * vs,
                           out + std::ptrdiff_t(o) * outStride, rows);
        };
    };
    auto planes16 = [&](auto convert) {
        return [&, convert](int y, int rows, int c, int o) {
            // linesize is in bytes while these pointers step in samples, so a 3840-byte row is
            // 1920 steps. The output stays in bytes.
            return convert(y16 + std::ptrdiff_t(y) * (ys / 2), u16 + std::ptrdiff_t(c) * (us / 2),
                           v16 + std::ptrdiff_t(c) * (vs / 2), out + std::ptrdiff_t(o) * outStride, rows);
        };
    };
    switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        // Both spellings share one case because the range is already settled in the choice of
        // matrix.
        return striped(1, planes8([&](auto y, auto u, auto v, auto o, int rows) {
            return libyuv::I420ToARGBMatrix(y, ys, u, us, v, vs, o, outStride, matrix, w, rows);
        }));
    case AV_PIX_FMT_YUV420P10LE:
        return striped(1, planes16([&](auto y, auto u, auto v, auto o, int rows) {
            return libyuv::I010ToARGBMatrix(y, ys / 2, u, us / 2, v, vs / 2, o, outStride, matrix, w, rows);
        }));
    // The rest of what the HEVC decoder can give that libyuv converts alike. (swscale's
    // 12-bit 4:2:0 path gets green wrong with the BT.709 matrix, and it reads grey as
    // full range whatever the stream says.)
    case AV_PIX_FMT_YUV420P12LE:
        return striped(1, planes16([&](auto y, auto u, auto v, auto o, int rows) {
            return libyuv::I012ToARGBMatrix(y, ys / 2, u, us / 2, v, vs / 2, o, outStride, matrix, w, rows);
        }));
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        // 4:2:2 halves chroma only in width, so chroma rows advance with luma rows and the shift
        // is 0.
        return striped(0, planes8([&](auto y, auto u, auto v, auto o, int rows) {
            return libyuv::I422ToARGBMatrix(y, ys, u, us, v, vs, o, outStride, matrix, w, rows);
        }));
    case AV_PIX_FMT_YUV422P10LE:
        return striped(0, planes16([&](auto y, auto u, auto v, auto o, int rows) {
            return libyuv::I210ToARGBMatrix(y, ys / 2, u, us / 2, v, vs / 2, o, outStride, matrix, w, rows);
        }));
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        return striped(0, planes8([&](auto y, auto u, auto v, auto o, int rows) {
            return libyuv::I444ToARGBMatrix(y, ys, u, us, v, vs, o, outStride, matrix, w, rows);
        }));
    case AV_PIX_FMT_YUV444P10LE:
        return striped(0, planes16([&](auto y, auto u, auto v, auto o, int rows) {
            return libyuv::I410ToARGBMatrix(y, ys / 2, u, us / 2, v, vs / 2, o, outStride, matrix, w, rows);
        }));
    case AV_PIX_FMT_GRAY8:
        // Grey is converted in one call on the calling thread, without stripes. The matrix still
        // matters, as it carries the luma range.
        return done(libyuv::I400ToARGBMatrix(y8, ys, out, outStride, matrix, w, h));
    case AV_PIX_FMT_GRAY10LE:
    case AV_PIX_FMT_GRAY12LE: {
        // Down to 8 bits in a scratch plane, then as 8-bit grey.
        const int shift = format == AV_PIX_FMT_GRAY10LE ? 2 : 4;
        // The scratch plane is packed, with a stride of w. Its memory is reused while later
        // pictures are no larger.
        gray_.resize(std::size_t(w) * std::size_t(h));
        for (int row = 0; row < h; ++row) {
            const std::uint16_t* in = y16 + std::ptrdiff_t(row) * (ys / 2);
            std::uint8_t* to = gray_.data() + std::size_t(row) * std::size_t(w);
            // The cap matters for a sample with bits above its nominal depth: 1024 >> 2 is 256,
            // which would wrap to 0 in a byte.
            for (int x = 0; x < w; ++x) to[x] = static_cast<std::uint8_t>(std::min(255, in[x] >> shift));
        }
        return done(libyuv::I400ToARGBMatrix(gray_.data(), w, out, outStride, matrix, w, h));
    }
    default:
        break;
    }

    const AVPixelFormat source = withoutFullRangeSpelling(format);
    // An unknown format, such as AV_PIX_FMT_NONE, has no descriptor and is refused before swscale
    // sees it.
    if (!av_pix_fmt_desc_get(source)) return AVERROR(EINVAL);
    // Gives back the held context when size and format are unchanged; otherwise frees it and makes
    // another. The old pointer must not be used after this call.
    SwsContext* context = sws_getCachedContext(sws_, frame.width, frame.height, source, frame.width, frame.height,
                                               AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!context) {
        // The old context is already freed at this point, so keeping the pointer would make the
        // destructor free it twice.
        sws_ = nullptr;
        swsColorimetry_.reset();
        return AVERROR(EINVAL);
    }
    if (context != sws_ || swsColorimetry_ != colorimetry) {
        const int* coefficients = sws_getCoefficients(swsColorSpace(colorimetry.matrix));
        // The source range follows the stream, and the BGRA side is full range. The last three
        // values leave the picture neutral: brightness 0, contrast and saturation 1.0 in 16.16
        // fixed point.
        sws_setColorspaceDetails(context, coefficients, colorimetry.fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        swsColorimetry_ = colorimetry;
    }
    sws_ = context;
    std::uint8_t* planes[4] = {out, nullptr, nullptr, nullptr};
    int strides[4] = {outStride, 0, 0, 0};
    const int rows = sws_scale(context, frame.data, frame.linesize, 0, frame.height, planes, strides);
    // sws_scale returns the number of rows written, so a short count is an error as well as a
    // negative one.
    return rows == frame.height ? 0 : AVERROR(EINVAL);
}

}  // namespace orvane::app

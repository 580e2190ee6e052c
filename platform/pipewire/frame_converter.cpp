#include "platform/pipewire/frame_converter.hpp"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>

namespace orvane::platform::pipewire {

namespace {
constexpr std::uint32_t opaqueBlack = 0xFF000000;  // libyuv ARGB as a word: bytes 0, 0, 0, 255

int roundedQuotient(std::int64_t numerator, std::int64_t denominator) {
    return static_cast<int>((2 * numerator + denominator) / (2 * denominator));
}

// The libraries take strides and sizes as int: a view whose rows do not hold its width,
// or whose stride or whole picture exceeds INT_MAX, is refused before any of them sees it.
bool fitsInt(const BgraView& v) {
    if (!v.data || v.width <= 0 || v.height <= 0 || v.bytesPerRow > std::size_t(INT_MAX)) return false;
    if (v.bytesPerRow < 4 * std::size_t(v.width)) return false;
    return v.bytesPerRow * std::size_t(v.height) <= std::size_t(INT_MAX);
}

int swsColorspace(YuvMatrix matrix) {
    switch (matrix) {
    case YuvMatrix::bt601: return SWS_CS_ITU601;
    case YuvMatrix::bt709: return SWS_CS_ITU709;
    case YuvMatrix::bt2020: return SWS_CS_BT2020;
    }
    return SWS_CS_DEFAULT;
}

// The source scaled into fit inside a BGRA frame of width × height at out, black around it.
bool letterbox(const BgraView& source, std::uint8_t* out, int stride, int width, int height) {
    const FitRect fit = letterboxFit(source.width, source.height, width, height);
    bool ok = true;
    auto bar = [&](int x, int y, int w, int h) {
        if (w > 0 && h > 0) ok = libyuv::ARGBRect(out, stride, x, y, w, h, opaqueBlack) == 0 && ok;
    };
    bar(0, 0, width, fit.y);                                              // top
    bar(0, fit.y + fit.height, width, height - fit.y - fit.height);       // bottom
    bar(0, fit.y, fit.x, fit.height);                                     // left
    bar(fit.x + fit.width, fit.y, width - fit.x - fit.width, fit.height);  // right
    std::uint8_t* target = out + std::size_t(fit.y) * std::size_t(stride) + std::size_t(fit.x) * 4;
    ok = libyuv::ARGBScale(source.data, int(source.bytesPerRow), source.width, source.height, target, stride, fit.width,
                           fit.height, libyuv::kFilterBilinear) == 0 &&
         ok;
    return ok;
}
}  // namespace

FrameLayout FrameLayout::make(PixelFormat pixelFormat, int width, int height) {
    FrameLayout l;
    l.pixelFormat = pixelFormat;
    l.width = width;
    l.height = height;
    const auto w = std::size_t(width), h = std::size_t(height);
    switch (pixelFormat) {
    case PixelFormat::bgra:
        l.stride = std::uint32_t(4 * w);
        l.size = l.stride * h;
        break;
    case PixelFormat::yuy2:
        l.stride = std::uint32_t((w + 1) / 2 * 4);  // a macropixel (Y0 U Y1 V) per two pixels
        l.size = l.stride * h;
        break;
    case PixelFormat::i420: {
        l.stride = std::uint32_t(w);
        l.chromaStride = std::uint32_t((w + 1) / 2);
        const std::size_t chromaSize = std::size_t(l.chromaStride) * ((h + 1) / 2);
        l.uOffset = w * h;
        l.vOffset = l.uOffset + chromaSize;
        l.size = l.vOffset + chromaSize;
        break;
    }
    }
    return l;
}

FitRect letterboxFit(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) return {};
    FitRect r;
    if (std::int64_t(targetWidth) * sourceHeight <= std::int64_t(targetHeight) * sourceWidth) {
        r.width = targetWidth;  // as wide as the target: bars above and below
        r.height = roundedQuotient(std::int64_t(sourceHeight) * targetWidth, sourceWidth);
    } else {
        r.height = targetHeight;  // as high as the target: bars left and right
        r.width = roundedQuotient(std::int64_t(sourceWidth) * targetHeight, sourceHeight);
    }
    r.width = std::clamp(r.width, 1, targetWidth);
    r.height = std::clamp(r.height, 1, targetHeight);
    r.x = (targetWidth - r.width) / 2;
    r.y = (targetHeight - r.height) / 2;
    return r;
}

FrameConverter::FrameConverter() = default;
FrameConverter::~FrameConverter() { sws_freeContext(sws_); }

// Same size, YUV: the matrix of the size, limited range.
bool FrameConverter::toYuv(const BgraView& source, const FrameLayout& layout, std::uint8_t* out) {
    const AVPixelFormat target = layout.pixelFormat == PixelFormat::yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_YUV420P;
    sws_ = sws_getCachedContext(sws_, layout.width, layout.height, AV_PIX_FMT_BGRA, layout.width, layout.height, target,
                                SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    const int* coefficients = sws_getCoefficients(swsColorspace(yuvMatrixFor(layout.height)));
    // Source: full-range RGB; target: limited range.
    if (sws_setColorspaceDetails(sws_, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16) < 0) return false;
    const std::uint8_t* const sourcePlanes[4] = {source.data, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {int(source.bytesPerRow), 0, 0, 0};
    std::uint8_t* planes[4] = {out, nullptr, nullptr, nullptr};
    int strides[4] = {int(layout.stride), 0, 0, 0};
    if (layout.pixelFormat == PixelFormat::i420) {
        planes[1] = out + layout.uOffset;
        planes[2] = out + layout.vOffset;
        strides[1] = strides[2] = int(layout.chromaStride);
    }
    return sws_scale(sws_, sourcePlanes, sourceStrides, 0, layout.height, planes, strides) == layout.height;
}

bool FrameConverter::convert(const BgraView& source, const FrameLayout& layout, std::uint8_t* out) {
    if (!fitsInt(source) || !out || layout.width <= 0 || layout.height <= 0 || layout.size > std::size_t(INT_MAX))
        return false;
    if (source.width == layout.width && source.height == layout.height) {
        if (layout.pixelFormat == PixelFormat::bgra)
            return libyuv::ARGBCopy(source.data, int(source.bytesPerRow), out, int(layout.stride), layout.width,
                                    layout.height) == 0;
        return toYuv(source, layout, out);
    }
    if (layout.pixelFormat == PixelFormat::bgra)
        return letterbox(source, out, int(layout.stride), layout.width, layout.height);
    const int stride = layout.width * 4;
    scratch_.resize(std::size_t(stride) * std::size_t(layout.height));
    if (!letterbox(source, scratch_.data(), stride, layout.width, layout.height)) return false;
    return toYuv(BgraView{scratch_.data(), layout.width, layout.height, std::size_t(stride)}, layout, out);
}

}  // namespace orvane::platform::pipewire

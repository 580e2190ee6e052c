#include "platform/pipewire/frame_converter.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

namespace orvane::platform::pipewire {

namespace {
constexpr std::uint32_t opaqueBlack = 0xFF000000;  // libyuv ARGB as a word: bytes 0, 0, 0, 255

int roundedQuotient(std::int64_t numerator, std::int64_t denominator) {
    return static_cast<int>((2 * numerator + denominator) / (2 * denominator));
}

// Same size: a copy or a conversion of the whole frame.
bool write(const BgraView& source, const FrameLayout& layout, std::uint8_t* out) {
    const auto* src = source.data;
    const int stride = static_cast<int>(source.bytesPerRow);
    switch (layout.pixelFormat) {
    case PixelFormat::bgra:
        return libyuv::ARGBCopy(src, stride, out, int(layout.stride), layout.width, layout.height) == 0;
    case PixelFormat::yuy2:
        return libyuv::ARGBToYUY2(src, stride, out, int(layout.stride), layout.width, layout.height) == 0;
    case PixelFormat::i420:
        return libyuv::ARGBToI420(src, stride, out, int(layout.stride), out + layout.uOffset, int(layout.chromaStride),
                                  out + layout.vOffset, int(layout.chromaStride), layout.width, layout.height) == 0;
    }
    return false;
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

bool FrameConverter::convert(const BgraView& source, const FrameLayout& layout, std::uint8_t* out) {
    if (!source.data || source.width <= 0 || source.height <= 0 || !out || layout.width <= 0 || layout.height <= 0)
        return false;
    if (source.width == layout.width && source.height == layout.height) return write(source, layout, out);
    if (layout.pixelFormat == PixelFormat::bgra)
        return letterbox(source, out, int(layout.stride), layout.width, layout.height);
    const int stride = layout.width * 4;
    scratch_.resize(std::size_t(stride) * std::size_t(layout.height));
    if (!letterbox(source, scratch_.data(), stride, layout.width, layout.height)) return false;
    return write(BgraView{scratch_.data(), layout.width, layout.height, std::size_t(stride)}, layout, out);
}

}  // namespace orvane::platform::pipewire

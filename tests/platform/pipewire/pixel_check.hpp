#pragma once
// Reading a pixel back from a frame in BGRA, YUY2 or I420, and the colour a BGRA pixel
// must have in YUV: limited range with the matrix of the frame's height, computed here
// from the standards' coefficients rather than taken from a conversion library.

#include "platform/pipewire/frame_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace orvane::pwtest {

struct Colour {
    int r = 0, g = 0, b = 0;
};

struct Yuv {
    double y = 0, u = 0, v = 0;
};

inline Yuv limitedRange(const Colour& c, pipewire::YuvMatrix matrix) {
    double kr = 0.299, kb = 0.114;  // BT.601
    if (matrix == pipewire::YuvMatrix::bt709) kr = 0.2126, kb = 0.0722;
    if (matrix == pipewire::YuvMatrix::bt2020) kr = 0.2627, kb = 0.0593;
    const double luma = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
    return Yuv{16 + 219 * luma / 255, 128 + 224 * (c.b - luma) / (2 * (1 - kb)) / 255,
               128 + 224 * (c.r - luma) / (2 * (1 - kr)) / 255};
}

// The pixel at (x, y): B, G, R of BGRA in r/g/b, or Y, U, V of the YUV formats.
struct Sample {
    int a = 0, b = 0, c = 0;
};

inline Sample sampleAt(const pipewire::FrameLayout& layout, const std::uint8_t* frame, int x, int y) {
    using pipewire::PixelFormat;
    switch (layout.pixelFormat) {
    case PixelFormat::bgra: {
        const auto* p = frame + std::size_t(y) * layout.stride + std::size_t(x) * 4;
        return {p[2], p[1], p[0]};  // as R, G, B
    }
    case PixelFormat::yuy2: {
        const auto* m = frame + std::size_t(y) * layout.stride + std::size_t(x / 2) * 4;  // Y0 U Y1 V
        return {x % 2 ? m[2] : m[0], m[1], m[3]};
    }
    case PixelFormat::i420: {
        const std::size_t chroma = std::size_t(y / 2) * layout.chromaStride + std::size_t(x / 2);
        return {frame[std::size_t(y) * layout.stride + std::size_t(x)], frame[layout.uOffset + chroma],
                frame[layout.vOffset + chroma]};
    }
    }
    return {};
}

// The pixel matches the colour: exactly within tolerance in BGRA, within tolerance of
// limited-range value of the height's matrix in YUV.
inline ::testing::AssertionResult pixelIs(const pipewire::FrameLayout& layout, const std::uint8_t* frame, int x, int y,
                                          const Colour& expected, double tolerance = 2.5) {
    const Sample s = sampleAt(layout, frame, x, y);
    double want[3];
    if (layout.pixelFormat == pipewire::PixelFormat::bgra) {
        want[0] = expected.r;
        want[1] = expected.g;
        want[2] = expected.b;
    } else {
        const Yuv yuv = limitedRange(expected, pipewire::yuvMatrixFor(layout.height));
        want[0] = yuv.y;
        want[1] = yuv.u;
        want[2] = yuv.v;
    }
    const int got[3] = {s.a, s.b, s.c};
    for (int i = 0; i < 3; ++i) {
        if (std::abs(got[i] - want[i]) > tolerance) {
            return ::testing::AssertionFailure()
                   << std::string(pipewire::pixelFormatName(layout.pixelFormat)) << " pixel (" << x << ", " << y
                   << ") is " << got[0] << "/" << got[1] << "/" << got[2] << ", expected about " << want[0] << "/"
                   << want[1] << "/" << want[2] << " for RGB " << expected.r << "," << expected.g << "," << expected.b;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orvane::pwtest

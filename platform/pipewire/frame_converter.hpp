#pragma once
// The one copy on the road to PipeWire: a BGRA frame of the camera written into a
// PipeWire buffer in the negotiated pixel format and size. BGRA of the same size is
// a row copy (libyuv's "ARGB" is B, G, R, A in memory, our BGRA); YUY2 and I420 are
// converted with libswscale in limited range with the matrix yuvMatrixFor() gives the
// size, the one that is also announced in the format. A frame of another size is scaled
// to fit the negotiated size with its aspect kept, centred between black bars: a linked
// consumer does not follow a size change.

#include "platform/pipewire/video_format.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SwsContext;

namespace orvane::platform::pipewire {

// Where the frame lies in a PipeWire buffer: one data block, planes packed tightly
// (rows of exactly the picture's width, the layout libwebrtc's PipeWire capturer
// assumes). I420: the Y plane, then U, then V, each chroma plane half the size rounded up.
struct FrameLayout {
    PixelFormat pixelFormat = PixelFormat::bgra;
    int width = 0;
    int height = 0;
    std::uint32_t stride = 0;        // bytes per row of the first plane
    std::uint32_t chromaStride = 0;  // I420: bytes per row of U and V
    std::size_t uOffset = 0;         // I420
    std::size_t vOffset = 0;         // I420
    std::size_t size = 0;            // the whole frame
    bool operator==(const FrameLayout&) const = default;

    static FrameLayout make(PixelFormat pixelFormat, int width, int height);
};

// The rectangle a picture of one size takes inside another when fitted whole and centred.
struct FitRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const FitRect&) const = default;
};
FitRect letterboxFit(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);

// Read-only BGRA pixels.
struct BgraView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

class FrameConverter {
public:
    FrameConverter();
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // Writes the frame into out (layout.size bytes). False when the source is empty, its
    // geometry does not fit the libraries' int arithmetic (rows shorter than 4 × width,
    // more than INT_MAX bytes per row) or a library refuses; out is then not a picture.
    bool convert(const BgraView& source, const FrameLayout& layout, std::uint8_t* out);

private:
    bool toYuv(const BgraView& source, const FrameLayout& layout, std::uint8_t* out);

    std::vector<std::uint8_t> scratch_;  // a letterboxed BGRA frame, for YUV of another size
    SwsContext* sws_ = nullptr;          // cached for the last size, format and matrix
};

}  // namespace orvane::platform::pipewire

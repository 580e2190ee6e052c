#pragma once
// Decoded pictures into BGRA pixel buffers. 8-bit and 10-bit 4:2:0, what phones send,
// go through libyuv's matrix conversions (libyuv's "ARGB" is B, G, R, A in memory), and
// so do 12-bit 4:2:0, 8- and 10-bit 4:2:2 and 4:4:4 and grey; any other layout goes
// through swscale. The matrix and the
// range come from the stream: a stream that names no matrix is taken as BT.709, the
// matrix of HD video (libyuv's own default would be BT.601).

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/corevideo/pixel_buffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace orvane::app {

enum class YuvMatrix { bt601, bt709, bt2020 };

struct YuvColorimetry {
    YuvMatrix matrix = YuvMatrix::bt709;
    bool fullRange = false;
    bool operator==(const YuvColorimetry&) const = default;
};

// BT.601 for BT.470BG, SMPTE 170M and FCC; BT.2020 for either BT.2020 matrix; BT.709 for
// everything else, unspecified included. Full range when the stream says so or the pixel
// format is one of the full-range ("J") formats.
YuvColorimetry yuvColorimetry(AVColorSpace colorSpace, AVColorRange colorRange, AVPixelFormat pixelFormat);

class StripeWorkers;

// One per output thread; keeps the swscale context between pictures of the same layout.
// With more than one stripe, the libyuv conversions are shared out in stripes of rows over
// the calling thread and helper threads of the converter's own.
class BgraConverter {
public:
    explicit BgraConverter(int stripes = 1);
    ~BgraConverter();
    BgraConverter(const BgraConverter&) = delete;
    BgraConverter& operator=(const BgraConverter&) = delete;

    // Writes frame into destination, which must be writable and of the frame's size.
    // 0, or an AVERROR code (destination untouched for a size or format mismatch).
    int convert(const AVFrame& frame, cv::PixelBuffer& destination);

private:
    SwsContext* sws_ = nullptr;
    std::optional<YuvColorimetry> swsColorimetry_;  // what sws_ was last set up for
    std::vector<std::uint8_t> gray_;                 // deep grey brought down to 8 bits
    std::unique_ptr<StripeWorkers> workers_;
};

}  // namespace orvane::app

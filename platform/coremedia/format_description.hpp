#pragma once
// What a video sample holds: its pixel format and size.

#include "platform/corevideo/pixel_buffer.hpp"

#include <cstdint>
#include <optional>

namespace orvane::platform::coremedia {

struct VideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const VideoDimensions&) const = default;
};

struct VideoFormatDescription {
    std::uint32_t pixelFormat = corevideo::pixelFormat32BGRA;  // four-character code, 'BGRA'
    VideoDimensions dimensions;

    // Absent unless width and height are positive.
    static std::optional<VideoFormatDescription> make(std::uint32_t pixelFormat, std::int32_t width, std::int32_t height);
    // The description of what the buffer holds.
    static std::optional<VideoFormatDescription> forImageBuffer(const corevideo::PixelBuffer& buffer);

    // True when the description matches the buffer's format and size.
    bool matches(const corevideo::PixelBuffer& buffer) const;

    bool operator==(const VideoFormatDescription&) const = default;
};

}  // namespace orvane::platform::coremedia

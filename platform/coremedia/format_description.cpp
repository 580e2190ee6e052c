#include "platform/coremedia/format_description.hpp"

namespace orvane::platform::coremedia {

std::optional<VideoFormatDescription> VideoFormatDescription::make(std::uint32_t pixelFormat, std::int32_t width,
                                                                   std::int32_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    return VideoFormatDescription{pixelFormat, {width, height}};
}

std::optional<VideoFormatDescription> VideoFormatDescription::forImageBuffer(const corevideo::PixelBuffer& buffer) {
    return make(buffer.pixelFormat(), buffer.width(), buffer.height());
}

bool VideoFormatDescription::matches(const corevideo::PixelBuffer& buffer) const {
    return pixelFormat == buffer.pixelFormat() && dimensions.width == buffer.width() &&
           dimensions.height == buffer.height();
}

}  // namespace orvane::platform::coremedia

#include "link/stream_config.hpp"

#include "link/link_frame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::link {

namespace {

constexpr std::string_view middleDot = "\xC2\xB7";       // U+00B7
constexpr std::string_view multiplication = "\xC3\x97";  // U+00D7

void putInt32(Bytes& out, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::int32_t int32At(ByteView bytes, std::size_t offset) {
    const std::uint8_t* p = bytes.data() + offset;
    return static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]});
}

// x made even by dropping a positive odd value's last unit, and never below 2.
long long even(long long x) {
    const long long made = x - x % 2;
    return made < 3 ? 2 : made;
}

}  // namespace

const std::array<StreamConfig, 6>& StreamConfig::all() {
    static const std::array<StreamConfig, 6> configs = [] {
        std::array<StreamConfig, 6> out{};
        std::size_t i = 0;
        for (auto resolution : allStreamResolutions) {
            for (auto rate : allStreamFrameRates) {
                out[i++] = {link::width(resolution), link::height(resolution), rawValue(rate)};
            }
        }
        return out;
    }();
    return configs;
}

std::string StreamConfig::title() const {
    std::string label;
    if (auto resolution = streamResolution(width, height)) {
        label = link::title(*resolution);
    } else {
        label = std::to_string(width);
        label += multiplication;
        label += std::to_string(height);
    }
    label += ' ';
    label += middleDot;
    label += ' ';
    label += std::to_string(fps);
    label += "fps";
    return label;
}

std::int64_t StreamConfig::bitrate() const {
    const std::int64_t pixels = std::int64_t{width} * std::int64_t{height};
    const double factor = fps >= 60 ? 0.075 : 0.1;
    const double value = (static_cast<double>(fps) * static_cast<double>(pixels)) * factor;
    // 2^63 is exactly representable; anything at or past it would not convert.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::optional<int> StreamConfig::catalogIndex() const {
    const auto& configs = all();
    for (std::size_t i = 0; i < configs.size(); ++i) {
        if (configs[i] == *this) return static_cast<int>(i);
    }
    return std::nullopt;
}

Bytes StreamConfig::encoded() const {
    Bytes out;
    out.reserve(12);
    putInt32(out, width);
    putInt32(out, height);
    putInt32(out, fps);
    return out;
}

std::optional<StreamConfig> StreamConfig::decode(ByteView bytes) {
    if (bytes.size() < 12) return std::nullopt;
    StreamConfig config{int32At(bytes, 0), int32At(bytes, 4), int32At(bytes, 8)};
    if (config.width <= 0 || config.height <= 0 || config.fps <= 0) return std::nullopt;
    return config;
}

LinkFrame streamConfigFrame(const StreamConfig& config) {
    return LinkFrame(LinkFrame::Kind::streamConfig, config.encoded());
}

std::string_view rawValue(StreamResolution resolution) {
    switch (resolution) {
        case StreamResolution::hd720: return "hd720";
        case StreamResolution::hd1080: return "hd1080";
        case StreamResolution::uhd4K: return "uhd4K";
    }
    return {};
}

std::optional<StreamResolution> streamResolution(std::string_view raw) {
    for (auto resolution : allStreamResolutions) {
        if (rawValue(resolution) == raw) return resolution;
    }
    return std::nullopt;
}

std::optional<StreamResolution> streamResolution(std::int32_t w, std::int32_t h) {
    for (auto resolution : allStreamResolutions) {
        if (width(resolution) == w && height(resolution) == h) return resolution;
    }
    return std::nullopt;
}

std::int32_t width(StreamResolution resolution) {
    switch (resolution) {
        case StreamResolution::hd720: return 1280;
        case StreamResolution::hd1080: return 1920;
        case StreamResolution::uhd4K: return 3840;
    }
    return 0;
}

std::int32_t height(StreamResolution resolution) {
    switch (resolution) {
        case StreamResolution::hd720: return 720;
        case StreamResolution::hd1080: return 1080;
        case StreamResolution::uhd4K: return 2160;
    }
    return 0;
}

std::string_view title(StreamResolution resolution) {
    switch (resolution) {
        case StreamResolution::hd720: return "720p";
        case StreamResolution::hd1080: return "1080p";
        case StreamResolution::uhd4K: return "4K";
    }
    return {};
}

std::optional<StreamFrameRate> streamFrameRate(std::int32_t raw) {
    for (auto rate : allStreamFrameRates) {
        if (rawValue(rate) == raw) return rate;
    }
    return std::nullopt;
}

std::string title(StreamFrameRate rate) { return std::to_string(rawValue(rate)) + "fps"; }

Size landscapeSource(WebcamSourceAspect aspect) {
    switch (aspect) {
        case WebcamSourceAspect::widescreen: return {1920, 1080};
        case WebcamSourceAspect::fourThree: return {1920, 1440};
        case WebcamSourceAspect::square: return {3840, 3840};
        case WebcamSourceAspect::rawCrop: return {4224, 2240};
        case WebcamSourceAspect::rawFull: return {4224, 3024};
    }
    return {};
}

Size portraitSource(WebcamSourceAspect aspect) {
    const Size landscape = landscapeSource(aspect);
    return {landscape.height, landscape.width};
}

std::vector<Size> sources(WebcamSourceAspect aspect) {
    if (aspect == WebcamSourceAspect::square) return {landscapeSource(aspect)};
    return {landscapeSource(aspect), portraitSource(aspect)};
}

WebcamFrameSize::Dimensions WebcamFrameSize::encoded(Size source, const StreamConfig& config) {
    // Only positive finite sides have proportions to follow; a NaN fails "> 0" too.
    const bool usable = source.width > 0 && source.height > 0 && std::isfinite(source.width) &&
                        std::isfinite(source.height);
    if (!usable) return {config.width, config.height};

    const long long longSide = std::max(config.width, config.height);
    const auto L = static_cast<double>(longSide);
    // The short side follows the source's proportion, product first; for sources so
    // large that the product overflows, the division goes first instead. The result
    // is never longer than the long side, so it fits an int.
    auto shortSide = [L](double side, double longSourceSide) {
        double q = (side * L) / longSourceSide;
        if (!std::isfinite(q)) q = side / longSourceSide * L;
        q = std::clamp(q, -std::abs(L), std::abs(L));  // rounding of subnormal sources
        return static_cast<int>(even(static_cast<long long>(std::round(q))));
    };
    const int longOut = static_cast<int>(even(longSide));
    if (source.width >= source.height) return {longOut, shortSide(source.height, source.width)};
    return {shortSide(source.width, source.height), longOut};
}

}  // namespace orvane::link

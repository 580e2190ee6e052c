#include "camera-extension/stream_format_catalog.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

namespace orvane::extension {

namespace {

std::string keyOf(int width, int height, int fps) { return fmt::format("{}x{}@{}", width, height, fps); }

// The sizes the phone produces for each configuration and source, skipping the ones
// already offered.
std::vector<link::StreamConfig> webcamConfigs(std::set<std::string>& excluding) {
    std::vector<link::StreamConfig> out;
    for (const auto& config : link::StreamConfig::all()) {
        for (auto aspect : link::allWebcamSourceAspects) {
            for (const auto& source : link::sources(aspect)) {
                const auto size = link::WebcamFrameSize::encoded(source, config);
                if (excluding.insert(keyOf(size.width, size.height, config.fps)).second)
                    out.push_back({size.width, size.height, config.fps});
            }
        }
    }
    return out;
}

}  // namespace

const std::vector<link::StreamConfig>& offeredConfigs() {
    static const std::vector<link::StreamConfig> configs = [] {
        const auto& all = link::StreamConfig::all();
        std::vector<link::StreamConfig> out(all.begin(), all.end());
        for (const auto& c : all)
            if (c.width != c.height) out.push_back({c.height, c.width, c.fps});
        std::set<std::string> keys;
        for (const auto& c : out) keys.insert(keyOf(c.width, c.height, c.fps));
        auto extra = webcamConfigs(keys);
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }();
    return configs;
}

const std::vector<cmio::StreamFormat>& offeredStreamFormats() {
    static const std::vector<cmio::StreamFormat> formats = [] {
        std::vector<cmio::StreamFormat> out;
        for (const auto& c : offeredConfigs()) {
            cmio::StreamFormat f;
            // Built directly rather than through make(), which could refuse a size:
            // the two lists must stay aligned index for index.
            f.formatDescription = cm::VideoFormatDescription{cv::pixelFormat32BGRA, {c.width, c.height}};
            f.maxFrameDuration = f.minFrameDuration = cm::MediaTime::make(1, c.fps);
            out.push_back(f);
        }
        return out;
    }();
    return formats;
}

std::optional<int> offeredConfigIndex(int width, int height, int fps) {
    const auto& configs = offeredConfigs();
    for (std::size_t i = 0; i < configs.size(); ++i)
        if (configs[i].width == width && configs[i].height == height && configs[i].fps == fps) return int(i);
    return std::nullopt;
}

std::optional<int> offeredConfigIndex(int width, int height) {
    const auto& configs = offeredConfigs();
    for (std::size_t i = 0; i < configs.size(); ++i)
        if (configs[i].width == width && configs[i].height == height) return int(i);
    return std::nullopt;
}

StreamFormatError StreamFormatError::unsupportedFormatIndex(int index) {
    return StreamFormatError(Kind::unsupportedFormatIndex, index, fmt::format("unsupported format index {}", index));
}

StreamFormatCatalog::StreamFormatCatalog(std::vector<cmio::StreamFormat> formats)
    : formats_(std::move(formats)),
      availableProperties_{cmio::PropertyKey::streamActiveFormatIndex, cmio::PropertyKey::streamFrameDuration} {}

int StreamFormatCatalog::activeFormatIndex() const {
    std::lock_guard lock(mutex_);
    return activeFormatIndex_;
}

std::optional<cmio::StreamProperties> StreamFormatCatalog::setActiveFormatIndex(int index) {
    if (index < 0 || std::size_t(index) >= formats_.size()) throw StreamFormatError::unsupportedFormatIndex(index);
    std::lock_guard lock(mutex_);
    if (index == activeFormatIndex_) return std::nullopt;
    activeFormatIndex_ = index;
    cmio::StreamProperties properties;
    properties.activeFormatIndex = index;
    properties.frameDuration = formats_[std::size_t(index)].minFrameDuration;
    return properties;
}

std::optional<cmio::StreamFormat> StreamFormatCatalog::activeFormat() const {
    std::lock_guard lock(mutex_);
    if (activeFormatIndex_ >= 0 && std::size_t(activeFormatIndex_) < formats_.size())
        return formats_[std::size_t(activeFormatIndex_)];
    if (!formats_.empty()) return formats_.front();
    return std::nullopt;
}

}  // namespace orvane::extension

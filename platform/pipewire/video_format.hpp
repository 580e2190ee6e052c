#pragma once
// What the PipeWire node offers and what a consumer chose. The camera produces BGRA at
// the sizes and rates of its stream's format catalogue; the node offers each of those
// sizes and rates as BGRA, YUY2 or I420 (camera clients differ in what they take;
// PipeWire does not convert video). The catalogue's active format is offered first,
// so a consumer that accepts anything gets it, in BGRA. A negotiated format maps back
// to the catalogue index it stands for.

#include "platform/cmio/properties.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct spa_pod;

namespace orvane::platform::pipewire {

enum class PixelFormat { bgra, yuy2, i420 };

// "BGRA", "YUY2", "I420".
std::string_view pixelFormatName(PixelFormat format);

// The YUV matrix of a picture height. PipeWire's GStreamer elements pass no colorimetry
// on, so GStreamer decodes YUV with its default for the height: BT.601 up to 576 rows,
// BT.709 up to 2159, BT.2020 from 2160. The frames are converted with that same matrix
// (always limited range), and it is announced in the formats for consumers that read it.
enum class YuvMatrix { bt601, bt709, bt2020 };
YuvMatrix yuvMatrixFor(int height);

// One size and rate of the catalogue; the rate is a fraction of frames per second (30/1).
struct VideoMode {
    int width = 0;
    int height = 0;
    int rateNumerator = 0;
    int rateDenominator = 1;
    bool operator==(const VideoMode&) const = default;
};

// Same size and the same rate, whatever the fraction's spelling (60/2 is 30/1).
bool sameMode(const VideoMode& a, const VideoMode& b);

// The catalogue's modes, index for index: a BGRA format of a usable size with a valid
// minimum frame duration gives its size at 1/duration frames per second; any other
// format is absent (offered in no form), so indices stay those of the catalogue.
std::vector<std::optional<VideoMode>> catalogueModes(const std::vector<cmio::StreamFormat>& formats);

// The catalogue indices in the order they are offered: the active one first (when it
// is a present mode), then every other present mode in catalogue order.
std::vector<int> offerOrder(const std::vector<std::optional<VideoMode>>& modes, int activeIndex);

// The first catalogue index whose mode is the negotiated one.
std::optional<int> catalogueIndex(const std::vector<std::optional<VideoMode>>& modes, const VideoMode& mode);

struct NegotiatedFormat {
    PixelFormat pixelFormat = PixelFormat::bgra;
    VideoMode mode;
    bool operator==(const NegotiatedFormat&) const = default;
};

// A Format param as PipeWire hands it over; absent unless it is raw video in one of
// the three pixel formats with a positive size and rate.
std::optional<NegotiatedFormat> parseFormat(const spa_pod* format);

// The EnumFormat params of a catalogue, one per offered mode in offer order, each
// offering BGRA, YUY2 and I420 (BGRA preferred) at that fixed size and rate.
class EnumFormatParams {
public:
    EnumFormatParams(const std::vector<std::optional<VideoMode>>& modes, int activeIndex);
    EnumFormatParams(const EnumFormatParams&) = delete;
    EnumFormatParams& operator=(const EnumFormatParams&) = delete;

    // Valid while this object lives; PipeWire copies them.
    const spa_pod** data() { return pods_.data(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(pods_.size()); }
    const std::vector<const spa_pod*>& params() const { return pods_; }
    // The catalogue index of each param, in the same order.
    const std::vector<int>& indices() const { return indices_; }

private:
    std::vector<std::uint8_t> storage_;
    std::vector<const spa_pod*> pods_;
    std::vector<int> indices_;
};

}  // namespace orvane::platform::pipewire

namespace orvane {
namespace pipewire = platform::pipewire;
}

#pragma once
// The video format the Mac asks the phone to encode, its 12-byte wire form, the two
// user-facing choices it is built from, and the extra frame sizes the virtual camera
// offers because the phone may deliver another aspect than the one asked for.
//
// The camera extension compiles this header in, so it depends on nothing but the
// standard library and platform/bytes.hpp.

#include "link/geometry.hpp"
#include "platform/bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::link {

struct LinkFrame;  // link/link_frame.hpp

// A width and height in double precision (pixels of a source, or view units).

struct StreamConfig {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;

    // 1280 x 720 at 30.
    static constexpr StreamConfig defaultConfig() { return {1280, 720, 30}; }
    // The six catalogue formats: each resolution at 30 and then at 60, 720p first.
    static const std::array<StreamConfig, 6>& all();

    // "720p · 30fps"; sizes outside the three resolutions read "720×1280 · 60fps".
    std::string title() const;
    // Encoder bit-rate figure: fps × pixels × (0.075 at 60 fps and above, else 0.1),
    // truncated; saturates at the 64-bit limits for absurd sizes.
    std::int64_t bitrate() const;
    // Position of the first equal entry of all(); absent for portrait and other sizes.
    std::optional<int> catalogIndex() const;

    // width, height, fps as signed 32-bit big-endian, written as they are.
    Bytes encoded() const;
    // Reads the first 12 bytes (the rest is ignored); absent when shorter or when any
    // field is zero or negative.
    static std::optional<StreamConfig> decode(ByteView bytes);

    bool operator==(const StreamConfig&) const = default;
};

// A frame of kind streamConfig carrying config.encoded().
LinkFrame streamConfigFrame(const StreamConfig& config);

enum class StreamResolution { hd720, hd1080, uhd4K };

inline constexpr std::array<StreamResolution, 3> allStreamResolutions = {
    StreamResolution::hd720, StreamResolution::hd1080, StreamResolution::uhd4K};

// The settings store a resolution by this name: "hd720", "hd1080", "uhd4K".
std::string_view rawValue(StreamResolution resolution);
// Exact, case-sensitive match of the name.
std::optional<StreamResolution> streamResolution(std::string_view rawValue);
// The resolution of exactly this landscape size.
std::optional<StreamResolution> streamResolution(std::int32_t width, std::int32_t height);
std::int32_t width(StreamResolution resolution);
std::int32_t height(StreamResolution resolution);
// "720p", "1080p", "4K".
std::string_view title(StreamResolution resolution);

enum class StreamFrameRate : std::int32_t { fps30 = 30, fps60 = 60 };

inline constexpr std::array<StreamFrameRate, 2> allStreamFrameRates = {StreamFrameRate::fps30,
                                                                      StreamFrameRate::fps60};

inline constexpr std::int32_t rawValue(StreamFrameRate rate) { return static_cast<std::int32_t>(rate); }
// 30 and 60 only.
std::optional<StreamFrameRate> streamFrameRate(std::int32_t rawValue);
// "30fps", "60fps".
std::string title(StreamFrameRate rate);

// Sources the phone may deliver, from which the extension derives extra formats.
enum class WebcamSourceAspect { widescreen, fourThree, square, rawCrop, rawFull };

inline constexpr std::array<WebcamSourceAspect, 5> allWebcamSourceAspects = {
    WebcamSourceAspect::widescreen, WebcamSourceAspect::fourThree, WebcamSourceAspect::square,
    WebcamSourceAspect::rawCrop, WebcamSourceAspect::rawFull};

Size landscapeSource(WebcamSourceAspect aspect);
// The landscape source with width and height swapped.
Size portraitSource(WebcamSourceAspect aspect);
// [landscape, portrait]; square has its one size only.
std::vector<Size> sources(WebcamSourceAspect aspect);

namespace WebcamFrameSize {
struct Dimensions {
    int width = 0;
    int height = 0;
    bool operator==(const Dimensions&) const = default;
};

// The encoder output size for a source: its long side is the configuration's long
// side, the other side follows the source's proportions, both even and at least 2.
// A source side that is not a positive finite number gives the configuration's own
// width and height. The frame rate plays no part.
Dimensions encoded(Size source, const StreamConfig& config);
}  // namespace WebcamFrameSize

}  // namespace orvane::link

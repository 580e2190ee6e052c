#pragma once
// The small value types that camera-control commands, the camera state record and
// the control panel share: the two fixed-point forms in which real numbers travel,
// exposure modes, aperture modes, tracking phases, lens zoom chips and white-balance
// presets.

#include "platform/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::link {

// A closed interval lowerBound…upperBound of single-precision values.
struct ClosedRange {
    float lowerBound;
    float upperBound;
    bool operator==(const ClosedRange&) const = default;
};

// Fixed-point numbers: a signed 32-bit big-endian integer holding the value × 1,000
// (milli form) or × 1,000,000 (micro form, for shutter durations in seconds).
// Writing rounds halves away from zero, writes 0 for a non-finite product and clamps
// to −2,147,483,648 … 2,147,483,520 (the largest float below 2^31).
void appendMilli(Bytes& payload, float value);
void appendMicro(Bytes& payload, float value);
// Read the four bytes at `at`; callers check the length first (std::out_of_range otherwise).
float readMilli(ByteView payload, std::size_t at);
float readMicro(ByteView payload, std::size_t at);

enum class ExposureModeWire : std::uint8_t {
    program = 0,
    shutterPriority = 1,
    isoPriority = 2,
    manual = 3,
};
inline constexpr std::array<ExposureModeWire, 4> allExposureModes = {
    ExposureModeWire::program, ExposureModeWire::shutterPriority, ExposureModeWire::isoPriority,
    ExposureModeWire::manual};
inline std::uint8_t rawValue(ExposureModeWire mode) { return static_cast<std::uint8_t>(mode); }
// "P", "S", "I", "M".
std::string_view label(ExposureModeWire mode);
// Total: an unknown code is `program`.
ExposureModeWire exposureModeFromCode(std::uint8_t code);
std::optional<ExposureModeWire> exposureModeFromRawValue(std::uint8_t rawValue);

namespace ApertureWire {
// `automatic` is the wire's "auto" (0), spelled out because `auto` is a keyword.
enum class Mode : std::uint8_t { automatic = 0, value = 1 };
// Aperture stop slots in the camera state record.
inline constexpr std::size_t stopSlots = 8;
std::optional<Mode> modeFromRawValue(std::uint8_t rawValue);
}  // namespace ApertureWire
inline std::uint8_t rawValue(ApertureWire::Mode mode) { return static_cast<std::uint8_t>(mode); }

enum class TrackingPhaseWire : std::uint8_t { off = 0, searching = 1, acquired = 2, lost = 3 };
inline constexpr std::array<TrackingPhaseWire, 4> allTrackingPhases = {
    TrackingPhaseWire::off, TrackingPhaseWire::searching, TrackingPhaseWire::acquired, TrackingPhaseWire::lost};
inline std::uint8_t rawValue(TrackingPhaseWire phase) { return static_cast<std::uint8_t>(phase); }
// Total: an unknown code is `off`.
TrackingPhaseWire trackingPhaseFromCode(std::uint8_t code);
std::optional<TrackingPhaseWire> trackingPhaseFromRawValue(std::uint8_t rawValue);

namespace ZoomWire {
// Factor i is bit i (1 << i) of an availability mask byte; bits 5 to 7 mean nothing.
inline constexpr std::array<float, 5> candidateFactors = {0.5f, 1.0f, 2.0f, 4.0f, 8.0f};

struct Chip {
    float factor;
    std::uint8_t bit;
    std::string label;
    bool operator==(const Chip&) const = default;
};

// One chip per set bit of the mask, in factor order.
std::vector<Chip> chips(std::uint8_t available);
// "1×" for 1, ".5" below 1, "2" for whole numbers, "1.5" otherwise.
std::string chipLabel(float factor);
// The chip label with "×" after it ("1×" stays "1×").
std::string badgeLabel(float factor);
// Whether the current factor sits on the chip: closer than 0.05.
bool isActive(float chip, float current);
}  // namespace ZoomWire

enum class WhiteBalancePreset : std::uint8_t { tungsten, daylight, shade };
inline constexpr std::array<WhiteBalancePreset, 3> allWhiteBalancePresets = {
    WhiteBalancePreset::tungsten, WhiteBalancePreset::daylight, WhiteBalancePreset::shade};
std::string_view label(WhiteBalancePreset preset);
float kelvin(WhiteBalancePreset preset);
float tint(WhiteBalancePreset preset);
inline constexpr ClosedRange whiteBalanceKelvinRange{2500.0f, 8000.0f};
inline constexpr float whiteBalanceKelvinStep = 50.0f;
inline constexpr ClosedRange whiteBalanceTintRange{-150.0f, 150.0f};
inline constexpr float whiteBalanceTintStep = 1.0f;

}  // namespace orvane::link

#pragma once
// The user's output rotation: the quarter turns clockwise that every decoded frame gets
// before it reaches the preview and the virtual camera, so that a phone mounted sideways
// or upside down still gives an upright picture. Stored in the defaults in degrees.

#include "link/display_rotation.hpp"
#include "platform/defaults/defaults.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace orvane::app {

// Raw values are degrees clockwise; equality follows them.
enum class OutputRotation : int { upright = 0, rotatedRight = 90, upsideDown = 180, rotatedLeft = 270 };

// In the order the rotation picker shows them.
inline constexpr std::array<OutputRotation, 4> allOutputRotations = {
    OutputRotation::upright, OutputRotation::rotatedRight, OutputRotation::upsideDown, OutputRotation::rotatedLeft};

inline constexpr int rawValue(OutputRotation rotation) { return static_cast<int>(rotation); }
// Exactly 0, 90, 180 and 270; anything else is absent.
std::optional<OutputRotation> outputRotation(std::int64_t rawValue);
// The clockwise quarter turn: upright → rotated right → upside down → rotated left → upright.
OutputRotation next(OutputRotation rotation);
// The counter-clockwise quarter turn.
OutputRotation previous(OutputRotation rotation);
// "Upright", "Rotated Right", "Upside Down", "Rotated Left".
std::string_view title(OutputRotation rotation);
// The display rotation of the same number of quarter turns (the tracking reticle's).
link::DisplayRotation displayRotation(OutputRotation rotation);

// Reads the stored rotation. The controller writes it (the raw value as an integer
// under `key`) whenever the user changes it.
struct OutputRotationStore {
    static constexpr std::string_view key = "output.rotation";

    std::shared_ptr<defaults::Defaults> defaults;

    // The stored rotation when the value is the integer 90, 180 or 270; upright for
    // anything else: 0, another number, a non-integer (the text "90"), no value.
    OutputRotation load() const;
};

}  // namespace orvane::app

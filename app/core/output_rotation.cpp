#include "app/core/output_rotation.hpp"

namespace orvane::app {

std::optional<OutputRotation> outputRotation(std::int64_t raw) {
    for (auto rotation : allOutputRotations) {
        if (rawValue(rotation) == raw) return rotation;
    }
    return std::nullopt;
}

OutputRotation next(OutputRotation rotation) {
    return static_cast<OutputRotation>((rawValue(rotation) + 90) % 360);
}

OutputRotation previous(OutputRotation rotation) {
    return static_cast<OutputRotation>((rawValue(rotation) + 270) % 360);
}

std::string_view title(OutputRotation rotation) {
    switch (rotation) {
    case OutputRotation::upright: return "Upright";
    case OutputRotation::rotatedRight: return "Rotated Right";
    case OutputRotation::upsideDown: return "Upside Down";
    case OutputRotation::rotatedLeft: return "Rotated Left";
    }
    return "Upright";
}

link::DisplayRotation displayRotation(OutputRotation rotation) {
    return static_cast<link::DisplayRotation>(rawValue(rotation) / 90);
}

OutputRotation OutputRotationStore::load() const {
    if (!defaults) return OutputRotation::upright;
    auto stored = defaults->integer(key);
    if (!stored) return OutputRotation::upright;
    return outputRotation(*stored).value_or(OutputRotation::upright);
}

}  // namespace orvane::app

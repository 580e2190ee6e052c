#pragma once
// Quarter turns of the preview, and the mapping between points of the preview's view
// and normalized picture coordinates (x and y from 0 to 1 across the picture as the
// phone encoded it, before any turning) when the picture is turned and aspect-fitted
// into the view with letterbox bars.

#include "link/stream_config.hpp"

#include <array>
#include <optional>
#include <string>

namespace orvane::link {


// Quarter turns clockwise.
enum class DisplayRotation : int { none = 0, cw90 = 1, cw180 = 2, cw270 = 3 };

inline constexpr std::array<DisplayRotation, 4> allDisplayRotations = {
    DisplayRotation::none, DisplayRotation::cw90, DisplayRotation::cw180, DisplayRotation::cw270};

inline constexpr int rawValue(DisplayRotation rotation) { return static_cast<int>(rotation); }
// 0 to 3; anything else, negative values included, is absent.
std::optional<DisplayRotation> displayRotation(int rawValue);
// One more quarter turn; cw270 gives none.
DisplayRotation next(DisplayRotation rotation);
DisplayRotation composed(DisplayRotation rotation, DisplayRotation with);
double radians(DisplayRotation rotation);
int degrees(DisplayRotation rotation);
// "0°", "90°", "180°", "270°".
std::string label(DisplayRotation rotation);
// True for the odd quarter turns, which swap width and height.
bool swapsDimensions(DisplayRotation rotation);

// Only the proportions of contentSize matter. Both conversions are absent when a side
// of the view or the picture is not greater than 0.
namespace TapMapping {
// Where a normalized picture rectangle lies in the view.
std::optional<Rect> viewRect(Rect contentRect, Size viewSize, DisplayRotation rotation, Size contentSize);
// The normalized picture point under a point of the view; absent on the letterbox bars.
std::optional<Point> streamContentPoint(Point viewPoint, Size viewSize, DisplayRotation rotation, Size contentSize);
}  // namespace TapMapping

}  // namespace orvane::link

#pragma once
// Plain geometry shared by stream sizes, tap mapping and the tracking bounds.

namespace orvane::link {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// Origin and size; a negative width or height stands for the rectangle it spans.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

}  // namespace orvane::link

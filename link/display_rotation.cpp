#include "link/display_rotation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane::link {

std::optional<DisplayRotation> displayRotation(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<DisplayRotation>(raw);
}

DisplayRotation next(DisplayRotation rotation) { return static_cast<DisplayRotation>((rawValue(rotation) + 1) % 4); }

DisplayRotation composed(DisplayRotation rotation, DisplayRotation with) {
    return static_cast<DisplayRotation>((rawValue(rotation) + rawValue(with)) % 4);
}

double radians(DisplayRotation rotation) { return rawValue(rotation) * std::numbers::pi * 0.5; }

int degrees(DisplayRotation rotation) { return rawValue(rotation) * 90; }

std::string label(DisplayRotation rotation) { return std::to_string(degrees(rotation)) + "\xC2\xB0"; }

bool swapsDimensions(DisplayRotation rotation) { return rawValue(rotation) % 2 == 1; }

namespace {

// The picture aspect-fitted into the view turned back by the rotation.
struct Fit {
    double sinT, cosT;      // of the rotation; for odd turns the cosine is tiny, not 0
    double turnedW, turnedH;  // the view's sides as the upright picture sees them
    double fittedW, fittedH;
    double marginX, marginY;
};

std::optional<Fit> fit(Size view, DisplayRotation rotation, Size content) {
    if (!(view.width > 0) || !(view.height > 0) || !(content.width > 0) || !(content.height > 0)) {
        return std::nullopt;
    }
    Fit f;
    const double theta = radians(rotation);
    f.sinT = std::sin(theta);
    f.cosT = std::cos(theta);
    const bool swap = swapsDimensions(rotation);
    f.turnedW = swap ? view.height : view.width;
    f.turnedH = swap ? view.width : view.height;
    const double scale = std::min(f.turnedW / content.width, f.turnedH / content.height);
    f.fittedW = content.width * scale;
    f.fittedH = content.height * scale;
    f.marginX = (f.turnedW - f.fittedW) * 0.5;
    f.marginY = (f.turnedH - f.fittedH) * 0.5;
    return f;
}

}  // namespace

std::optional<Rect> TapMapping::viewRect(Rect contentRect, Size viewSize, DisplayRotation rotation, Size contentSize) {
    const auto f = fit(viewSize, rotation, contentSize);
    if (!f) return std::nullopt;
    const double minX = std::min(contentRect.x, contentRect.x + contentRect.width);
    const double maxX = std::max(contentRect.x, contentRect.x + contentRect.width);
    const double minY = std::min(contentRect.y, contentRect.y + contentRect.height);
    const double maxY = std::max(contentRect.y, contentRect.y + contentRect.height);

    auto toView = [&](double x, double y) {
        // Relative to the centre of the turned view, then turned into the view.
        const double X = x * f->fittedW + f->marginX - f->turnedW * 0.5;
        const double Y = y * f->fittedH + f->marginY - f->turnedH * 0.5;
        return Point{viewSize.width * 0.5 + X * f->cosT - Y * f->sinT,
                     viewSize.height * 0.5 + X * f->sinT + Y * f->cosT};
    };
    const Point a = toView(minX, minY);
    const Point b = toView(maxX, maxY);
    return Rect{std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y)};
}

std::optional<Point> TapMapping::streamContentPoint(Point viewPoint, Size viewSize, DisplayRotation rotation,
                                                    Size contentSize) {
    const auto f = fit(viewSize, rotation, contentSize);
    if (!f) return std::nullopt;
    const double dx = viewPoint.x - viewSize.width * 0.5;
    const double dy = viewPoint.y - viewSize.height * 0.5;
    const double X = dx * f->cosT + dy * f->sinT;
    const double Y = dy * f->cosT - dx * f->sinT;
    const double u = (f->turnedW * 0.5 + X - f->marginX) / f->fittedW;
    const double v = (f->turnedH * 0.5 + Y - f->marginY) / f->fittedH;
    // A little slack so taps on the picture's very edge still count.
    constexpr double low = -0.0001, high = 1.0001;
    if (!(u >= low && u <= high) || !(v >= low && v <= high)) return std::nullopt;
    return Point{std::clamp(u, 0.0, 1.0), std::clamp(v, 0.0, 1.0)};
}

}  // namespace orvane::link

#include "link/display_rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace orvane::link {
namespace {

using R = DisplayRotation;

constexpr double eps = 1e-9;

void expectNear(const Rect& actual, const Rect& expected, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, eps) << what;
    EXPECT_NEAR(actual.y, expected.y, eps) << what;
    EXPECT_NEAR(actual.width, expected.width, eps) << what;
    EXPECT_NEAR(actual.height, expected.height, eps) << what;
}

TEST(DisplayRotation, RawValuesAndArithmetic) {
    struct Row {
        R rotation;
        int raw, degrees;
        const char* label;
        bool swaps;
        R next;
        double radians;
    };
    const Row rows[] = {
        {R::none, 0, 0, "0\xC2\xB0", false, R::cw90, 0},
        {R::cw90, 1, 90, "90\xC2\xB0", true, R::cw180, std::numbers::pi / 2},
        {R::cw180, 2, 180, "180\xC2\xB0", false, R::cw270, std::numbers::pi},
        {R::cw270, 3, 270, "270\xC2\xB0", true, R::none, 3 * std::numbers::pi / 2},
    };
    ASSERT_EQ(allDisplayRotations.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(allDisplayRotations[i], r.rotation);
        EXPECT_EQ(rawValue(r.rotation), r.raw);
        EXPECT_EQ(displayRotation(r.raw), r.rotation);
        EXPECT_EQ(degrees(r.rotation), r.degrees);
        EXPECT_EQ(label(r.rotation), r.label);
        EXPECT_EQ(swapsDimensions(r.rotation), r.swaps);
        EXPECT_EQ(next(r.rotation), r.next);
        EXPECT_DOUBLE_EQ(radians(r.rotation), r.radians);
    }
    for (int bad : {4, -1, 100, -4}) EXPECT_EQ(displayRotation(bad), std::nullopt) << bad;
}

TEST(DisplayRotation, ComposedAddsQuarterTurnsModuloFour) {
    EXPECT_EQ(composed(R::cw90, R::cw270), R::none);
    EXPECT_EQ(composed(R::cw270, R::cw270), R::cw180);
    for (auto a : allDisplayRotations) {
        EXPECT_EQ(composed(a, R::none), a);
        for (auto b : allDisplayRotations) {
            EXPECT_EQ(composed(a, b), *displayRotation((rawValue(a) + rawValue(b)) % 4));
        }
    }
}

TEST(TapMapping, UprightLetterboxedPicture) {
    // 1600 × 900 in 400 × 300: scale 0.25, fitted 400 × 225, bars of 37.5 above and below.
    const Size view{400, 300}, picture{1600, 900};
    auto tap = [&](Point p) { return TapMapping::streamContentPoint(p, view, R::none, picture); };

    auto centre = tap({200, 150});
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 0.5, eps);
    EXPECT_NEAR(centre->y, 0.5, eps);

    EXPECT_EQ(tap({200, 20}), std::nullopt);   // top bar
    EXPECT_EQ(tap({200, 280}), std::nullopt);  // bottom bar
    EXPECT_EQ(tap({-1, 150}), std::nullopt);   // left of the view

    // Just inside the slack at the picture's top edge clamps to 0.
    auto edge = tap({200, 37.49});
    ASSERT_TRUE(edge);
    EXPECT_NEAR(edge->x, 0.5, eps);
    EXPECT_EQ(edge->y, 0.0);

    auto whole = TapMapping::viewRect({0, 0, 1, 1}, view, R::none, picture);
    ASSERT_TRUE(whole);
    expectNear(*whole, {0, 37.5, 400, 225}, "whole picture");

    // A rectangle given with negative sides counts as the one it spans.
    auto flipped = TapMapping::viewRect({1, 1, -0.5, -0.5}, view, R::none, picture);
    ASSERT_TRUE(flipped);
    expectNear(*flipped, {200, 150, 200, 112.5}, "negative sides");
}

TEST(TapMapping, TurnedPictureFillsTheSwappedView) {
    // Turned a quarter, the 1600 × 900 picture stands 900 wide in a 300 × 400 view.
    struct Case {
        R rotation;
        Size view;
        Rect expected;
    };
    const Case cases[] = {
        {R::cw90, {300, 400}, {37.5, 0, 225, 400}},
        {R::cw270, {300, 400}, {37.5, 0, 225, 400}},
        {R::cw180, {400, 300}, {0, 37.5, 400, 225}},
    };
    for (const auto& c : cases) {
        auto r = TapMapping::viewRect({0, 0, 1, 1}, c.view, c.rotation, {1600, 900});
        ASSERT_TRUE(r);
        expectNear(*r, c.expected, label(c.rotation).c_str());
    }
    // The picture's top-left corner goes where a clockwise quarter turn puts it: top right.
    auto corner = TapMapping::viewRect({0, 0, 0, 0}, {300, 400}, R::cw90, {1600, 900});
    ASSERT_TRUE(corner);
    expectNear(*corner, {262.5, 0, 0, 0}, "top-left corner under cw90");
    auto back = TapMapping::streamContentPoint({262.5, 0}, {300, 400}, R::cw90, {1600, 900});
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->x, 0, eps);
    EXPECT_NEAR(back->y, 0, eps);
}

// Two corners of the 1600 × 900 picture under every turn, each checked both
// ways: a mapping that turned 270° as 90° (or 180° as none) would still round
// trip, but would put the corners on the wrong side.
TEST(TapMapping, CornersGoWhereEachClockwiseTurnPutsThem) {
    struct Case {
        R rotation;
        Size view;
        Point topLeft, topRight;  // where the picture's corners lie in the view
    };
    const Case cases[] = {
        {R::none, {400, 300}, {0, 37.5}, {400, 37.5}},
        {R::cw90, {300, 400}, {262.5, 0}, {262.5, 400}},
        {R::cw180, {400, 300}, {400, 262.5}, {0, 262.5}},
        {R::cw270, {300, 400}, {37.5, 400}, {37.5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(label(c.rotation));
        for (const auto& [corner, inView] : {std::pair{Point{0, 0}, c.topLeft}, std::pair{Point{1, 0}, c.topRight}}) {
            auto r = TapMapping::viewRect({corner.x, corner.y, 0, 0}, c.view, c.rotation, {1600, 900});
            ASSERT_TRUE(r);
            EXPECT_NEAR(r->x, inView.x, eps);
            EXPECT_NEAR(r->y, inView.y, eps);
            auto back = TapMapping::streamContentPoint(inView, c.view, c.rotation, {1600, 900});
            ASSERT_TRUE(back);
            EXPECT_NEAR(back->x, corner.x, eps);
            EXPECT_NEAR(back->y, corner.y, eps);
        }
    }
}

TEST(TapMapping, PointsRoundTripUnderEveryRotationAndFit) {
    struct Fit {
        const char* what;
        Size view;
        Size picture;
    };
    const Fit fits[] = {
        {"letterboxed", {400, 300}, {1600, 900}},
        {"pillarboxed", {400, 300}, {900, 1600}},
        {"exact fit", {320, 180}, {16, 9}},
        {"aspect against 1", {500, 500}, {0.5625, 1}},
    };
    const Point points[] = {{0, 0}, {1, 1}, {0.5, 0.5}, {0.25, 0.8}, {0.9, 0.1}, {0, 1}};
    for (const auto& fit : fits) {
        for (auto rotation : allDisplayRotations) {
            for (const auto& p : points) {
                SCOPED_TRACE(::testing::Message() << fit.what << " " << label(rotation) << " (" << p.x << ", " << p.y << ")");
                auto inView = TapMapping::viewRect({p.x, p.y, 0, 0}, fit.view, rotation, fit.picture);
                ASSERT_TRUE(inView);
                EXPECT_NEAR(inView->width, 0, eps);
                EXPECT_NEAR(inView->height, 0, eps);
                // Every picture point lands inside the view.
                EXPECT_GE(inView->x, -eps);
                EXPECT_LE(inView->x, fit.view.width + eps);
                EXPECT_GE(inView->y, -eps);
                EXPECT_LE(inView->y, fit.view.height + eps);

                auto back = TapMapping::streamContentPoint({inView->x, inView->y}, fit.view, rotation, fit.picture);
                ASSERT_TRUE(back);
                EXPECT_NEAR(back->x, p.x, 1e-9);
                EXPECT_NEAR(back->y, p.y, 1e-9);
            }
        }
    }
}

TEST(TapMapping, BarsAreAbsentUnderEveryRotation) {
    // A 16 × 9 picture in a square view leaves bars across the picture's short side,
    // which after a quarter turn lie left and right in the view.
    const Size view{400, 400}, picture{16, 9};
    for (auto rotation : allDisplayRotations) {
        const bool swaps = swapsDimensions(rotation);
        const Point onBar = swaps ? Point{10, 200} : Point{200, 10};
        const Point onPicture = swaps ? Point{200, 10} : Point{10, 200};
        EXPECT_EQ(TapMapping::streamContentPoint(onBar, view, rotation, picture), std::nullopt) << label(rotation);
        EXPECT_TRUE(TapMapping::streamContentPoint(onPicture, view, rotation, picture)) << label(rotation);
    }
}

TEST(TapMapping, DegenerateSizesGiveAbsent) {
    const Size good{400, 300};
    const Size bad[] = {{0, 300}, {400, 0}, {-400, 300}, {std::nan(""), 300}, {400, std::nan("")}};
    for (const Size& b : bad) {
        for (auto rotation : allDisplayRotations) {
            EXPECT_EQ(TapMapping::viewRect({0, 0, 1, 1}, b, rotation, good), std::nullopt);
            EXPECT_EQ(TapMapping::viewRect({0, 0, 1, 1}, good, rotation, b), std::nullopt);
            EXPECT_EQ(TapMapping::streamContentPoint({1, 1}, b, rotation, good), std::nullopt);
            EXPECT_EQ(TapMapping::streamContentPoint({1, 1}, good, rotation, b), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace orvane::link

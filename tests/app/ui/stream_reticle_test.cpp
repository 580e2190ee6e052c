/*
 * Checks the tracking reticle in two layers: first the free functions that turn a control state,
 * content size, view size and rotation into a rectangle and its texts, then the widget that paints
 * it. The widget is never shown; it is rendered into an image over black and judged by the pixels
 * along single rows. Those rows rely on the rectangle worked out for the same 396x223 view in the
 * mapping test, so a change to the default bounds or the view size moves them too.
 */
#include "app/ui/stream_reticle.hpp"

#include "app/ui/accessible_value.hpp"
#include "app/ui/style.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace orvane::app::ui {
namespace {

using link::ControlState;
using link::DisplayRotation;
using link::TrackingPhaseWire;

// The default bounds have their centre at 0.25 + 0.5 / 2 = 0.5 and 0.5 + 0.25 / 2 = 0.625, the
// value the tests below expect as text.
ControlState tracking(TrackingPhaseWire phase, float x = 0.25f, float y = 0.5f, float w = 0.5f, float h = 0.25f) {
    ControlState s;
    s.trackingAvailable = true;
    s.trackingPhase = phase;
    s.trackingBoundsX = x;
    s.trackingBoundsY = y;
    s.trackingBoundsWidth = w;
    s.trackingBoundsHeight = h;
    return s;
}

const link::Size wide{16.0 / 9.0, 1};
const QSizeF box(396, 223);

TEST(StreamReticle, DrawsOnlyAcquiredOrLostSubjectsWithContent) {
    struct Case {
        const char* name;
        std::optional<ControlState> state;
        std::optional<link::Size> content;
        QSizeF view;
        bool drawn;
        bool acquired;
    };
    // Each row after the first changes one input of the acquired case, so a failure points at that
    // input.
    const std::vector<Case> cases = {
        {"acquired", tracking(TrackingPhaseWire::acquired), wide, box, true, true},
        {"lost", tracking(TrackingPhaseWire::lost), wide, box, true, false},
        {"searching", tracking(TrackingPhaseWire::searching), wide, box, false, false},
        {"off", tracking(TrackingPhaseWire::off), wide, box, false, false},
        {"no state", std::nullopt, wide, box, false, false},
        {"no content size", tracking(TrackingPhaseWire::acquired), std::nullopt, box, false, false},
        {"zero-width bounds", tracking(TrackingPhaseWire::acquired, 0.25f, 0.5f, 0, 0.25f), wide, box, false, false},
        {"zero-height bounds", tracking(TrackingPhaseWire::acquired, 0.25f, 0.5f, 0.5f, 0), wide, box, false, false},
        {"empty view", tracking(TrackingPhaseWire::acquired), wide, QSizeF(0, 223), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shape = reticleRect(c.state, c.content, c.view, DisplayRotation::none);
        // An ASSERT, so the shape is read only where one is expected; the last flag of an undrawn
        // row is not compared.
        ASSERT_EQ(shape.has_value(), c.drawn);
        if (shape) {
            EXPECT_EQ(shape->acquired, c.acquired);
        }
    }
}

TEST(StreamReticle, RectFollowsTheMappingAndNamesTheCentre) {
    const auto upright = reticleRect(tracking(TrackingPhaseWire::acquired), wide, box, DisplayRotation::none);
    ASSERT_TRUE(upright);
    EXPECT_NEAR(upright->rect.x(), 99, 0.01);
    // A 16:9 picture 396 wide is 222.75 high, not 223, so a quarter of it is 55.69 against the
    // 55.75 below. The vertical tolerance of 0.2 covers this; horizontally 0.25 * 396 = 99 is
    // exact.
    EXPECT_NEAR(upright->rect.y(), 111.5, 0.2);
    EXPECT_NEAR(upright->rect.width(), 198, 0.01);
    EXPECT_NEAR(upright->rect.height(), 55.75, 0.2);
    EXPECT_EQ(reticleValue(*upright), "0.500,0.625");
    EXPECT_EQ(reticleLabel(*upright), "Tracking subject");
    // A quarter turn: the portrait box shows the picture turned, the rectangle too.
    const auto turned =
        reticleRect(tracking(TrackingPhaseWire::lost), link::Size{1, 0.5625}, QSizeF(223, 396), DisplayRotation::cw90);
    ASSERT_TRUE(turned);
    EXPECT_NEAR(turned->rect.width(), upright->rect.height(), 0.5);
    EXPECT_NEAR(turned->rect.height(), upright->rect.width(), 0.5);
    // The text is the same as for the upright picture although width and height have changed
    // places: the centre is given in the picture's own coordinates, not in those of the turned
    // view.
    EXPECT_EQ(reticleValue(*turned), "0.500,0.625");
    EXPECT_EQ(reticleLabel(*turned), "Subject lost");
}

// The most strongly painted pixel of a row segment, over black.
QColor strongest(const QImage& image, int y, int x0, int x1) {
    // Starting from black gives a defined result when nothing in the segment is painted. Both ends
    // of the segment are included.
    QColor best(Qt::black);
    for (int x = x0; x <= x1; ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() + c.green() + c.blue() > best.red() + best.green() + best.blue()) best = c;
    }
    return best;
}

// The image takes the widget's size, so resize the widget first. DrawChildren without
// DrawWindowBackground keeps the widget's background out, and unpainted pixels stay exactly black.
QImage paintOverBlack(StreamReticle& reticle) {
    QImage image(reticle.size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    reticle.render(&painter, {}, {}, QWidget::DrawChildren);
    return image;
}

TEST(StreamReticle, StrokesInTheAccentOrDashedWhite) {
    StreamReticle reticle;
    reticle.resize(396, 223);
    reticle.setContentSize(wide);
    reticle.setState(tracking(TrackingPhaseWire::acquired));
    EXPECT_EQ(reticle.objectName(), "streamReticle");
    EXPECT_EQ(reticle.accessibleName(), "Tracking subject");
    EXPECT_EQ(accessibleValue(&reticle), "0.500,0.625");

    QImage acquired = paintOverBlack(reticle);
    acquired.save(QStringLiteral(ORVANE_BINARY_DIR "/shots/reticle-acquired.png"));
    // Halfway down the rectangle (top about 111, height about 56), where a row crosses only the
    // two vertical sides; the left one is at x = 99.
    const int midY = 111 + 28;
    const QColor edge = strongest(acquired, midY, 95, 103);
    // Antialiasing scales the colour, so compare its proportions with the accent's.
    ASSERT_GT(edge.green(), 90);
    // Over black, partial coverage scales the channels alike: three quarters of 17, 137, 126 is
    // about 13, 103, 95, with nearly the same ratios.
    EXPECT_NEAR(double(edge.red()) / edge.green(), 17.0 / 137, 0.06);
    EXPECT_NEAR(double(edge.blue()) / edge.green(), 126.0 / 137, 0.06);
    EXPECT_EQ(strongest(acquired, midY, 110, 280), QColor(Qt::black));  // not filled

    reticle.setState(tracking(TrackingPhaseWire::lost));
    EXPECT_EQ(reticle.accessibleName(), "Subject lost");
    QImage lost = paintOverBlack(reticle);
    lost.save(QStringLiteral(ORVANE_BINARY_DIR "/shots/reticle-lost.png"));
    // Row 111 runs along the top edge, between the sides at 99 and 297. White at 0.7 opacity over
    // black gives at most about 179 in each channel.
    const QColor white = strongest(lost, 111, 100, 296);
    EXPECT_GT(white.red(), 100);
    EXPECT_EQ(white.red(), white.green());
    EXPECT_EQ(white.green(), white.blue());
    EXPECT_LT(white.red(), 200);  // 0.7 opacity
    // Dashed: along the top edge painted and unpainted runs alternate.
    int runs = 0;
    bool painted = false;
    for (int x = 104; x < 292; ++x) {
        // With both ends at x this reads one pixel, and the threshold makes antialiased dash ends
        // either on or off.
        const QColor c = strongest(lost, 111, x, x).red() > 40 ? Qt::white : Qt::black;
        const bool now = c == Qt::white;
        // Counts changes, not dashes: a solid line would give 1, while more than 20 needs at least
        // eleven dashes.
        if (now != painted) ++runs;
        painted = now;
    }
    EXPECT_GT(runs, 20);

    reticle.setState(tracking(TrackingPhaseWire::searching));
    EXPECT_FALSE(reticle.shape());
    EXPECT_TRUE(reticle.accessibleName().isEmpty());
}

}  // namespace
}  // namespace orvane::app::ui

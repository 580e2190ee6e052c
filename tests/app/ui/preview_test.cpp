/*
 * Shows frames in the preview of a whole app window on fakes and checks the widgets' sizes and
 * painted pixels. Two tests hand plain-coloured frames straight to the preview model; the last one
 * sends encoded video through the fake link service and waits for a decoded picture. Sizes and
 * pixels follow a frame only once the queued UI work has run, so the window is settled before they
 * are read.
 */
#include "app/ui/content_view.hpp"
#include "app/ui/stream_preview_view.hpp"
#include "app/ui/stream_reticle.hpp"

#include "link/video_payloads.hpp"
#include "tests/app/core/hevc_fixture.hpp"
#include "tests/app/ui/window_fixture.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

namespace orvane::app::ui {
namespace {

using testing::WindowFixture;

// A frame of one colour (B, G, R bytes), with a differently coloured centre pixel block.
cm::SampleBufferRef solidFrame(int width, int height, QColor colour) {
    auto image = cv::PixelBuffer::create(width, height);
    std::uint8_t* p = image->baseAddress();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows are stepped by bytesPerRow, not width * 4, because a pixel buffer may pad its
            // rows.
            std::uint8_t* px = p + y * image->bytesPerRow() + x * 4;
            px[0] = std::uint8_t(colour.blue());
            px[1] = std::uint8_t(colour.green());
            px[2] = std::uint8_t(colour.red());
            px[3] = 255;
        }
    }
    return cm::SampleBuffer::make(std::move(image), cm::SampleTimingInfo{});
}

// Turns the B, G, R byte order back into a QColor and drops alpha; x and y must lie inside the
// frame.
QColor framePixel(const cm::SampleBuffer& frame, int x, int y) {
    const auto& image = *frame.imageBuffer();
    const std::uint8_t* px = image.data() + y * image.bytesPerRow() + x * 4;
    return QColor(px[2], px[1], px[0]);
}

TEST(Preview, BoxSizeAndColumnHeightFollowTheFrames) {
    WindowFixture w;
    auto* panel = w.find<QWidget>("previewPanel");
    auto* column = w.find<QWidget>("mainColumn");
    // Before the first frame the box is 16:9: 396 * 9 / 16 = 222.75, rounded to 223.
    EXPECT_EQ(panel->size(), QSize(396, 223));
    const int wide = column->height();
    EXPECT_GE(wide, 780);
    struct Case {
        int width, height;
        QSize box;
        int growth;  // over the 16:9 column: 854 − 780 and 953 − 780
    };
    // The longer side stays 396 and the other follows the frame: 640x480 gives 396 * 3 / 4 = 297,
    // which is 297 − 223 = 74 more than the wide box; portrait and square boxes are 396 high, so
    // 173 more. The 16:9 case comes last, so the column must also shrink back.
    for (const auto& c : {Case{640, 480, {396, 297}, 74}, Case{1080, 1920, {223, 396}, 173},
                          Case{500, 500, {396, 396}, 173}, Case{1280, 720, {396, 223}, 0}}) {
        SCOPED_TRACE(c.width);
        w.link().preview()->display(solidFrame(c.width, c.height, Qt::darkCyan));
        w.settle();
        EXPECT_EQ(panel->size(), c.box);
        EXPECT_EQ(column->height(), wide + c.growth);
    }
    // The window follows the column.
    w.link().preview()->display(solidFrame(640, 480, Qt::darkCyan));
    w.settle();
    const int tall = w.window().height();
    w.link().preview()->display(solidFrame(1280, 720, Qt::darkCyan));
    w.settle();
    EXPECT_EQ(tall - w.window().height(), 74);
}

TEST(Preview, PaintsTheFrameAspectFitAndOnlyBlackWhileHidden) {
    WindowFixture w;
    auto* view = w.find<StreamPreviewView>("streamPreview");
    const QColor colour(200, 40, 90);
    w.link().preview()->display(solidFrame(1280, 720, colour));
    w.settle();
    EXPECT_FALSE(w.find<QLabel>("previewPlaceholder")->isVisible());
    QImage image = view->grab().toImage();
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), colour);
    // Portrait frames leave black bars at the sides of a square box.
    w.link().preview()->display(solidFrame(500, 1000, colour));
    w.settle();
    image = view->grab().toImage();
    // The frame is half as wide as high, so the view is 396 / 2 = 198 wide and (99, 198) is its
    // centre.
    EXPECT_EQ(view->size(), QSize(198, 396));
    EXPECT_EQ(image.pixelColor(99, 198), colour);
    // The preview model's clear hides the picture: only black is painted.
    w.link().preview()->clear();
    w.settle();
    image = view->grab().toImage();
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(Qt::black));
    EXPECT_TRUE(w.find<QLabel>("previewPlaceholder")->isVisible());
}

TEST(Preview, ARealDecodedFrameIsShownAndTheReticleGetsItsContent) {
    WindowFixture w;
    w.linkPhone();
    const auto& fixture = fixtures::smallHevcFixture(8, true);
    // The parameter sets go first because an HEVC decoder needs them to decode the frames.
    w.service().emitEvent(link::LinkEvent::received(w.peer, link::videoFormatFrame({fixture.parameterSets})));
    for (const auto& frame : fixture.frames) {
        w.service().emitEvent(link::LinkEvent::received(w.peer, link::videoFrameFrame(frame)));
    }
    auto* view = w.find<StreamPreviewView>("streamPreview");
    // The picture may arrive some time after the events, so this keeps settling for up to ten
    // seconds. A failure ends the test here, since the latest frame is dereferenced below.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            w.settle();
            return view->latestFrame() && w.link().preview()->hasFrames();
        },
        10000));
    link::ControlState state;
    state.trackingAvailable = true;
    state.trackingPhase = link::TrackingPhaseWire::acquired;
    state.trackingBoundsX = 0.25f;
    state.trackingBoundsY = 0.25f;
    state.trackingBoundsWidth = 0.5f;
    state.trackingBoundsHeight = 0.5f;
    w.reportState(state);
    const QImage window = w.shot("window-frames-showing");

    auto* reticle = w.find<StreamReticle>("streamReticle");
    ASSERT_TRUE(reticle->shape());
    EXPECT_FALSE(w.find<QLabel>("previewPlaceholder")->isVisible());
    // The middle of the third colour bar, in the frame and in the preview.
    const auto frame = view->latestFrame();
    const int fx = 100, fy = 30;
    // Read from the decoded frame, not from the source bars, so that coding loss does not count
    // against the view.
    const QColor expected = framePixel(*frame, fx, fy);
    // The 0.5 aims at the middle of the frame's pixel before it is scaled to the picture's size
    // and moved to its corner.
    const QPointF at = view->pictureRect().topLeft() +
                       QPointF((fx + 0.5) * view->pictureRect().width() / fixture.width,
                               (fy + 0.5) * view->pictureRect().height() / fixture.height);
    const QColor shown = view->grab().toImage().pixelColor(at.toPoint());
    EXPECT_NEAR(shown.red(), expected.red(), 3);
    EXPECT_NEAR(shown.green(), expected.green(), 3);
    EXPECT_NEAR(shown.blue(), expected.blue(), 3);
    (void)window;
}

}  // namespace
}  // namespace orvane::app::ui

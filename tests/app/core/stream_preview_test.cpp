// The preview model: what it hands its renderer and what it publishes.

#include "app/core/stream_preview.hpp"
#include "app/support/test_services.hpp"
#include "platform/corevideo/pixel_buffer.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace orvane::app {
namespace {

class RecordingRenderer final : public PreviewRenderer {
public:
    bool ready = true;
    std::vector<cm::SampleBufferRef> enqueued;
    int flushes = 0;
    std::vector<bool> hidden;

    bool isReadyForMoreMediaData() const override { return ready; }
    void enqueue(const cm::SampleBufferRef& frame) override { enqueued.push_back(frame); }
    void flush() override { ++flushes; }
    void setHidden(bool h) override { hidden.push_back(h); }
};

cm::SampleBufferRef frame(int width, int height) {
    auto image = cv::PixelBuffer::create(width, height);
    return cm::SampleBuffer::make(std::move(image), cm::SampleTimingInfo{{}, cm::MediaTime{1, 30, true}, {}});
}

class StreamPreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::testApplication();
        preview.setRenderer(&renderer);
    }
    RecordingRenderer renderer;
    StreamPreview preview;
};

TEST(PreviewPanelSize, LongerSideIs396) {
    const struct {
        double aspect;
        QSize size;
    } cases[] = {{0, {396, 223}},          {-1, {396, 223}},     {std::numeric_limits<double>::quiet_NaN(), {396, 223}},
                 {16.0 / 9.0, {396, 223}}, {9.0 / 16.0, {223, 396}}, {1, {396, 396}},
                 {0.75, {297, 396}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aspect);
        EXPECT_EQ(previewPanelSize(c.aspect), c.size);
    }
}

TEST_F(StreamPreviewTest, APortraitFrameSetsTheAspectOnceAndReveals) {
    QSignalSpy aspect(&preview, &StreamPreview::frameAspectChanged);
    QSignalSpy frames(&preview, &StreamPreview::hasFramesChanged);
    EXPECT_TRUE(preview.isHidden());
    EXPECT_DOUBLE_EQ(preview.frameAspect(), 16.0 / 9.0);
    const auto first = frame(1080, 1920);
    preview.display(first);
    preview.display(frame(1080, 1920));
    EXPECT_DOUBLE_EQ(preview.frameAspect(), 0.5625);
    EXPECT_EQ(aspect.count(), 1);
    EXPECT_EQ(frames.count(), 1);
    EXPECT_TRUE(preview.hasFrames());
    EXPECT_FALSE(preview.isHidden());
    ASSERT_EQ(renderer.enqueued.size(), 2u);
    // A copy over the same picture, marked for immediate display.
    EXPECT_NE(renderer.enqueued[0], first);
    EXPECT_EQ(renderer.enqueued[0]->imageBuffer(), first->imageBuffer());
    EXPECT_EQ(renderer.enqueued[0]->sampleAttachmentValue<bool>(cm::keys::displayImmediately), true);
}

TEST_F(StreamPreviewTest, ClearHidesAndAlwaysNotifiesButKeepsTheAspect) {
    preview.display(frame(640, 480));
    QSignalSpy frames(&preview, &StreamPreview::hasFramesChanged);
    preview.clear();
    preview.clear();
    EXPECT_EQ(frames.count(), 2);
    EXPECT_FALSE(preview.hasFrames());
    EXPECT_TRUE(preview.isHidden());
    EXPECT_EQ(renderer.flushes, 2);
    EXPECT_DOUBLE_EQ(preview.frameAspect(), 640.0 / 480.0);
    EXPECT_EQ(renderer.hidden.back(), true);
}

TEST_F(StreamPreviewTest, ARendererThatIsNotReadySkipsTheFrame) {
    renderer.ready = false;
    preview.display(frame(640, 480));
    EXPECT_TRUE(renderer.enqueued.empty());
    EXPECT_FALSE(preview.hasFrames());
    EXPECT_DOUBLE_EQ(preview.frameAspect(), 16.0 / 9.0);
}

TEST(StreamPreviewModel, WithoutARendererItStillPublishes) {
    apptest::testApplication();
    StreamPreview preview;
    preview.display(frame(1280, 720));
    EXPECT_TRUE(preview.hasFrames());
    RecordingRenderer late;
    preview.setRenderer(&late);
    EXPECT_EQ(late.hidden, std::vector<bool>{false});
    preview.setRenderer(nullptr);
}

}  // namespace
}  // namespace orvane::app

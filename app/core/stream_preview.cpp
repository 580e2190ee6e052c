/*
 * Passes frames to a renderer and keeps the state a view can bind to. display hands over a copy,
 * then updates the aspect and reveals the picture; clear goes back to hidden but leaves the aspect
 * alone.
 */
#include "app/core/stream_preview.hpp"

#include "app/core/immediate_display_buffer.hpp"

#include <cmath>

namespace orvane::app {

StreamPreview::StreamPreview(QObject* parent) : QObject(parent) {}

StreamPreview::~StreamPreview() = default;

void StreamPreview::setRenderer(PreviewRenderer* renderer) {
    renderer_ = renderer;
    if (renderer_) renderer_->setHidden(isHidden_);
}

void StreamPreview::display(const cm::SampleBufferRef& frame) {
    if (!frame) return;
    // Tested before the copy is made, so a busy renderer costs no copy. The whole frame is
    // skipped, including its aspect and the reveal.
    if (renderer_ && !renderer_->isReadyForMoreMediaData()) return;
    auto copy = ImmediateDisplayBuffer::copy(frame);
    if (!copy) return;
    if (renderer_) renderer_->enqueue(copy);
    updateAspect(*frame);
    reveal();
}

void StreamPreview::clear() {
    if (renderer_) renderer_->flush();
    setHidden(true);
    hasFrames_ = false;
    Q_EMIT hasFramesChanged(false);
}

void StreamPreview::updateAspect(const cm::SampleBuffer& frame) {
    const auto& format = frame.formatDescription();
    const auto dimensions = format.dimensions;
    if (dimensions.height <= 0) return;
    const double aspect = double(dimensions.width) / double(dimensions.height);
    // An exact comparison is enough, because equal ratios divide to the same double: 1920 × 1080
    // followed by 1280 × 720 sends no signal.
    if (aspect == frameAspect_) return;
    frameAspect_ = aspect;
    Q_EMIT frameAspectChanged(aspect);
}

void StreamPreview::reveal() {
    setHidden(false);
    if (hasFrames_) return;
    hasFrames_ = true;
    Q_EMIT hasFramesChanged(true);
}

void StreamPreview::setHidden(bool hidden) {
    if (isHidden_ == hidden) return;
    isHidden_ = hidden;
    if (renderer_) renderer_->setHidden(hidden);
    Q_EMIT isHiddenChanged(hidden);
}

QSize previewPanelSize(double aspect) {
    constexpr double side = 396;
    // Written as a negated test so that NaN, which fails every ordered comparison, ends here too.
    if (!(aspect > 0)) return {396, 223};
    if (aspect < 1) return {int(std::lround(aspect * side)), 396};
    // For 16/9 this is 396 ÷ 1.7778 = 222.75, rounded to 223.
    return {396, int(std::lround(side / aspect))};
}

}  // namespace orvane::app

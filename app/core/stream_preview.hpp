#pragma once
// The live preview's model: shows each frame the controller hands it on a renderer and
// publishes whether anything is shown and the aspect ratio of the last frame. The
// renderer is the preview widget (it registers itself); without one the model still
// takes frames and publishes, as if a renderer that drops them were attached.
//
// UI thread only. hasFrames and frameAspect notify only on a change, except clear(),
// which always notifies hasFrames.

#include "platform/coremedia/sample_buffer.hpp"

#include <QObject>
#include <QSize>

namespace orvane::app {

// Where preview frames go: the widget that paints them.
class PreviewRenderer {
public:
    virtual ~PreviewRenderer() = default;
    // False while it cannot take a frame; the frame is then not shown.
    virtual bool isReadyForMoreMediaData() const = 0;
    // Shows the frame as soon as possible (it is marked for immediate display).
    virtual void enqueue(const cm::SampleBufferRef& frame) = 0;
    // Drops every frame it still holds.
    virtual void flush() = 0;
    // Hidden: paints only the background.
    virtual void setHidden(bool hidden) = 0;
};

class StreamPreview : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasFrames READ hasFrames NOTIFY hasFramesChanged)
    Q_PROPERTY(double frameAspect READ frameAspect NOTIFY frameAspectChanged)
    Q_PROPERTY(bool isHidden READ isHidden NOTIFY isHiddenChanged)

public:
    static constexpr double initialAspect = 16.0 / 9.0;

    explicit StreamPreview(QObject* parent = nullptr);
    ~StreamPreview() override;

    // The renderer frames go to (nullptr: none). It must outlive its registration; the
    // preview only calls it on the UI thread. A new renderer gets the hidden state.
    void setRenderer(PreviewRenderer* renderer);
    PreviewRenderer* renderer() const { return renderer_; }

    // A frame has been shown since the last clear().
    bool hasFrames() const { return hasFrames_; }
    // Width ÷ height of the last shown frame; 16/9 until one was shown; kept by clear().
    double frameAspect() const { return frameAspect_; }
    // The picture is hidden: from the start and after clear() until the next frame.
    bool isHidden() const { return isHidden_; }

    // Shows the frame unless the renderer is not ready: a copy marked for immediate
    // display goes to the renderer, then the aspect is updated and the picture revealed.
    void display(const cm::SampleBufferRef& frame);
    // Flushes the renderer, hides the picture, hasFrames false (always notified).
    void clear();
    // frameAspect from the frame's dimensions; a height of 0 or less changes nothing.
    void updateAspect(const cm::SampleBuffer& frame);
    // Unhides the picture; hasFrames true.
    void reveal();

Q_SIGNALS:
    void hasFramesChanged(bool hasFrames);
    void frameAspectChanged(double frameAspect);
    void isHiddenChanged(bool isHidden);

private:
    void setHidden(bool hidden);

    PreviewRenderer* renderer_ = nullptr;
    bool hasFrames_ = false;
    double frameAspect_ = initialAspect;
    bool isHidden_ = true;
};

// The preview box for an aspect ratio; its longer side is 396. Not above 0 (or NaN):
// 396 × 223; portrait: (a × 396 rounded, halves away from zero) × 396; otherwise
// 396 × (396 ÷ a rounded).
QSize previewPanelSize(double aspect);

}  // namespace orvane::app

#pragma once
// The widget that shows the preview's frames: it keeps only the newest frame (so it is
// always ready for the next one) and paints it aspect-fit on black, straight from the
// frame's BGRA memory without copying it. While the preview is hidden it paints only
// the black background. The corners are rounded (radius 8).
//
// UI thread only. It registers itself as the preview's renderer for its lifetime.

#include "app/core/stream_preview.hpp"

#include <QPointer>
#include <QWidget>

namespace orvane::app::ui {

class StreamPreviewView final : public QWidget, public PreviewRenderer {
    Q_OBJECT

public:
    static constexpr double cornerRadius = 8;

    explicit StreamPreviewView(StreamPreview* preview, QWidget* parent = nullptr);
    ~StreamPreviewView() override;

    bool isReadyForMoreMediaData() const override { return true; }
    void enqueue(const cm::SampleBufferRef& frame) override;
    void flush() override;
    void setHidden(bool hidden) override;

    bool isPictureHidden() const { return hidden_; }
    const cm::SampleBufferRef& latestFrame() const { return latest_; }
    // Where the picture is drawn inside the widget.
    QRectF pictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<StreamPreview> preview_;
    cm::SampleBufferRef latest_;
    bool hidden_ = true;
};

// Where a picture of that size lies when fitted into the bounds, centred.
QRectF aspectFit(QSizeF picture, QRectF bounds);

}  // namespace orvane::app::ui

#include "app/ui/stream_preview_view.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace orvane::app::ui {

QRectF aspectFit(QSizeF picture, QRectF bounds) {
    if (!(picture.width() > 0) || !(picture.height() > 0) || bounds.isEmpty()) return {};
    const QSizeF fitted = picture.scaled(bounds.size(), Qt::KeepAspectRatio);
    return {bounds.center().x() - fitted.width() / 2, bounds.center().y() - fitted.height() / 2, fitted.width(),
            fitted.height()};
}

StreamPreviewView::StreamPreviewView(StreamPreview* preview, QWidget* parent) : QWidget(parent), preview_(preview) {
    setObjectName(QStringLiteral("streamPreview"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    if (preview_) preview_->setRenderer(this);
}

StreamPreviewView::~StreamPreviewView() {
    if (preview_ && preview_->renderer() == this) preview_->setRenderer(nullptr);
}

void StreamPreviewView::enqueue(const cm::SampleBufferRef& frame) {
    latest_ = frame;
    if (!hidden_) update();
}

void StreamPreviewView::flush() {
    latest_.reset();
    update();
}

void StreamPreviewView::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    update();
}

QRectF StreamPreviewView::pictureRect() const {
    if (!latest_ || !latest_->imageBuffer()) return {};
    const auto& image = *latest_->imageBuffer();
    return aspectFit(QSizeF(image.width(), image.height()), QRectF(rect()));
}

void StreamPreviewView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(clip, Qt::black);
    if (hidden_ || !latest_ || !latest_->imageBuffer()) return;
    const auto& buffer = *latest_->imageBuffer();
    const std::uint8_t* pixels = buffer.data();
    if (!pixels || buffer.pixelFormat() != cv::pixelFormat32BGRA) return;
    // BGRA bytes are a little-endian 0xAARRGGBB word: RGB32 over the frame's own memory.
    const QImage image(pixels, buffer.width(), buffer.height(), qsizetype(buffer.bytesPerRow()),
                       QImage::Format_RGB32);
    painter.setClipPath(clip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), image);
}

}  // namespace orvane::app::ui

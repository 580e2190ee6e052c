#include "app/ui/stream_reticle.hpp"

#include "app/ui/accessible_value.hpp"
#include "app/ui/style.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cmath>

namespace orvane::app::ui {

std::optional<ReticleShape> reticleRect(const std::optional<link::ControlState>& state,
                                        const std::optional<link::Size>& contentSize, QSizeF viewSize,
                                        link::DisplayRotation rotation) {
    if (!state || !contentSize || !(viewSize.width() > 0) || !(viewSize.height() > 0)) return std::nullopt;
    const auto phase = state->trackingPhase;
    if (phase != link::TrackingPhaseWire::acquired && phase != link::TrackingPhaseWire::lost) return std::nullopt;
    const auto bounds = state->trackingBounds();
    if (!bounds) return std::nullopt;
    const auto r = link::TapMapping::viewRect(*bounds, {viewSize.width(), viewSize.height()}, rotation, *contentSize);
    if (!r) return std::nullopt;
    ReticleShape shape;
    const double midX = r->x + r->width / 2, midY = r->y + r->height / 2;
    const double w = std::abs(r->width), h = std::abs(r->height);
    shape.rect = QRectF(midX - w / 2, midY - h / 2, w, h);
    shape.acquired = phase == link::TrackingPhaseWire::acquired;
    shape.center = {bounds->x + bounds->width / 2, bounds->y + bounds->height / 2};
    return shape;
}

QString reticleLabel(const ReticleShape& shape) {
    return shape.acquired ? QStringLiteral("Tracking subject") : QStringLiteral("Subject lost");
}

QString reticleValue(const ReticleShape& shape) {
    return QString::asprintf("%.3f,%.3f", shape.center.x, shape.center.y);
}

StreamReticle::StreamReticle(QWidget* parent) : QWidget(parent), accent_(accentColor()) {
    // Before anything asks for the accessibility interface, which Qt then keeps.
    setAccessibleValue(this, {});
    setObjectName(QStringLiteral("streamReticle"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    changed();
}

void StreamReticle::setState(std::optional<link::ControlState> state) {
    if (state == state_) return;
    state_ = std::move(state);
    changed();
}

void StreamReticle::setContentSize(std::optional<link::Size> contentSize) {
    if (contentSize == contentSize_) return;
    contentSize_ = contentSize;
    changed();
}

void StreamReticle::setRotation(link::DisplayRotation rotation) {
    if (rotation == rotation_) return;
    rotation_ = rotation;
    changed();
}

void StreamReticle::setAccent(QColor accent) {
    accent_ = accent;
    changed();
}

std::optional<ReticleShape> StreamReticle::shape() const {
    return reticleRect(state_, contentSize_, QSizeF(size()), rotation_);
}

QColor StreamReticle::strokeColor(const ReticleShape& shape) const {
    if (shape.acquired) return accent_;
    QColor white(Qt::white);
    white.setAlphaF(float(lostOpacity));
    return white;
}

void StreamReticle::changed() {
    const auto s = shape();
    setAccessibleValue(this, s ? reticleValue(*s) : QString());
    setAccessibleName(s ? reticleLabel(*s) : QString());
    update();
}

void StreamReticle::resizeEvent(QResizeEvent*) { changed(); }

void StreamReticle::paintEvent(QPaintEvent*) {
    const auto s = shape();
    if (!s) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(strokeColor(*s), lineWidth);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(10);
    if (!s->acquired) {
        // Qt counts dashes in pen widths.
        pen.setDashPattern({6 / lineWidth, 4 / lineWidth});
        pen.setDashOffset(0);
    }
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.addRoundedRect(s->rect, cornerRadius, cornerRadius);
    painter.drawPath(path);
}

}  // namespace orvane::app::ui

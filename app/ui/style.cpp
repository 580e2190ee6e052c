#include "app/ui/style.hpp"

#include "app/core/display_text.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace orvane::app::ui {

QColor accentColor() { return QColor::fromRgb(17, 137, 126); }
QColor recordingColor() { return QColor::fromRgb(188, 102, 30); }

namespace {
QColor textWithAlpha(double alpha) {
    QColor c = QApplication::palette().color(QPalette::WindowText);
    c.setAlphaF(float(alpha));
    return c;
}

QFont sized(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}
}  // namespace

QColor secondaryColor() { return textWithAlpha(0.5); }
QColor tertiaryColor() { return textWithAlpha(0.25); }

namespace Typography {
QFont body() { return sized(13); }
QFont headline() { return sized(13, QFont::Bold); }
QFont callout() { return sized(12); }
QFont footnote() { return sized(10); }
QFont caption() { return sized(10); }
QFont caption2() { return sized(10); }
QFont title3() { return sized(15); }
QFont title2() { return sized(17); }
QFont monospaced(int pixelSize, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}
QFont withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}
}  // namespace Typography

QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    return label;
}

QString peerText(const std::string& text) {
    const std::string capped = DisplayText::capped(text);
    return QString::fromUtf8(capped.data(), qsizetype(capped.size()));
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

void setTint(QAbstractButton* button, const QColor& color) {
    QPalette p = button->palette();
    p.setColor(QPalette::ButtonText, color);
    p.setColor(QPalette::Highlight, color);
    button->setPalette(p);
}

QColor tintOf(const QAbstractButton* button) { return button->palette().color(QPalette::ButtonText); }

QWidget* divider(Qt::Orientation orientation, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, tertiaryColor());
    line->setPalette(p);
    return line;
}

namespace {
// A square transparent pixmap and the fill of one path on it.
QPixmap symbol(int size, const QPainterPath& path, const QColor& color) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, color);
    return pixmap;
}
}  // namespace

QPixmap cameraSymbol(int size, const QColor& color) {
    const double s = size;
    QPainterPath body;
    body.addRoundedRect(QRectF(0.04 * s, 0.28 * s, 0.92 * s, 0.6 * s), 0.12 * s, 0.12 * s);
    body.addRoundedRect(QRectF(0.34 * s, 0.16 * s, 0.32 * s, 0.2 * s), 0.06 * s, 0.06 * s);
    QPainterPath lens;
    lens.addEllipse(QPointF(0.5 * s, 0.58 * s), 0.19 * s, 0.19 * s);
    QPainterPath pupil;
    pupil.addEllipse(QPointF(0.5 * s, 0.58 * s), 0.12 * s, 0.12 * s);
    return symbol(size, body.simplified().subtracted(lens).united(pupil), color);
}

QPixmap checkmarkCircleSymbol(int size, const QColor& color) {
    const double s = size;
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, s, s));
    QPainterPath check;
    check.moveTo(0.27 * s, 0.52 * s);
    check.lineTo(0.44 * s, 0.69 * s);
    check.lineTo(0.74 * s, 0.34 * s);
    QPainterPathStroker stroker;
    stroker.setWidth(0.12 * s);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return symbol(size, circle.subtracted(stroker.createStroke(check)), color);
}

}  // namespace orvane::app::ui

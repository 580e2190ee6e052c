#pragma once
// The app's look in one place: its two colours, the text styles, the secondary and
// tertiary text colours, tints, and the two small symbols the window draws itself.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

#include <string>

class QAbstractButton;
class QLabel;
class QWidget;

namespace orvane::app::ui {

// The tint of sliders and lock toggles and of an on or automatic state; the reticle.
QColor accentColor();
// The record button's face and the elapsed time while recording.
QColor recordingColor();
// Text colour of the palette at about half and a quarter of its strength.
QColor secondaryColor();
QColor tertiaryColor();

// Text styles in pixels: body 13, headline 13 bold, callout 12, footnote, caption and
// caption-2 10, title-3 15, title-2 17. monospaced() gives the system's fixed font.
namespace Typography {
QFont body();
QFont headline();
QFont callout();
QFont footnote();
QFont caption();
QFont caption2();
QFont title3();
QFont title2();
QFont monospaced(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont withWeight(QFont font, QFont::Weight weight);
}  // namespace Typography

// A label that shows its text as plain text (never rich text), in a font and colour.
QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent = nullptr);
// Text a phone sent (its name, a decline's device) as a label shows it: capped at 200
// characters and "…", read as UTF-8 with NUL and control characters kept.
QString peerText(const std::string& text);
void setTextColor(QWidget* widget, const QColor& color);
// A button's tint: the colour of its title.
void setTint(QAbstractButton* button, const QColor& color);
QColor tintOf(const QAbstractButton* button);
// A horizontal or vertical divider line.
QWidget* divider(Qt::Orientation orientation, QWidget* parent = nullptr);

// The camera symbol of the photo button and the filled check-mark circle of the
// linked phone, drawn at the given size (device pixel ratio 1).
QPixmap cameraSymbol(int size, const QColor& color);
QPixmap checkmarkCircleSymbol(int size, const QColor& color);

}  // namespace orvane::app::ui

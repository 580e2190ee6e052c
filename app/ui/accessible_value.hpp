#pragma once
// Accessibility values for widgets whose Qt interface has none: the rotate button
// (its title) and the tracking reticle (the subject's centre). The value is kept on
// the widget; an accessibility factory hands out an interface that reports it.

#include <QString>

class QWidget;

namespace orvane::app::ui {

// Call it first in the widget's constructor: Qt keeps the interface it made first.
void setAccessibleValue(QWidget* widget, const QString& value);
// What assistive technology reads as the widget's value (empty when none was set).
QString accessibleValue(QWidget* widget);

}  // namespace orvane::app::ui

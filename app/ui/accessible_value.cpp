/*
 * Stores an accessible value as a dynamic property on the widget and teaches Qt to report it.
 * Setting a value installs the interface factory before writing the property; when Qt later asks
 * for an interface, the factory picks out widgets carrying that property. The interface reads the
 * property at each query, so a changed value needs no new interface.
 */
#include "app/ui/accessible_value.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace orvane::app::ui {

namespace {

constexpr const char* valueProperty = "orvaneAccessibleValue";

class WidgetWithValue final : public QAccessibleWidget {
public:
    explicit WidgetWithValue(QWidget* widget)
        : QAccessibleWidget(widget, qobject_cast<QAbstractButton*>(widget) ? QAccessible::Button
                                                                            : QAccessible::Graphic) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return widget()->property(valueProperty).toString();
        // An explicit accessible name wins over the button's caption; a widget with neither falls
        // through to Qt's own answer.
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            if (!name.isEmpty()) return name;
            if (auto* button = qobject_cast<QAbstractButton*>(widget())) return button->text();
        }
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override {
        if (qobject_cast<QAbstractButton*>(widget())) return {pressAction()};
        return QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (auto* button = qobject_cast<QAbstractButton*>(widget()); button && action == pressAction()) {
            button->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    // Tests that the property exists, not its content, so an empty string still counts as set.
    // Returning null leaves the widget to Qt's other factories.
    if (widget && widget->property(valueProperty).isValid()) return new WidgetWithValue(widget);
    return nullptr;
}

void installFactoryOnce() {
    // The static initialiser runs once, however many widgets set or read a value.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

}  // namespace

void setAccessibleValue(QWidget* widget, const QString& value) {
    installFactoryOnce();
    widget->setProperty(valueProperty, value);
}

QString accessibleValue(QWidget* widget) {
    installFactoryOnce();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Value) : QString();
}

}  // namespace orvane::app::ui

#pragma once
// The two menus of the menu bar. "Link": the phone to link with (a submenu with a check
// mark at the choice, rebuilt whenever the roster changes) and the output rotation
// (the four rotations, Rotate Left on Ctrl+Alt+L, Rotate Right on Ctrl+Alt+R).
// "Camera": start or stop the phone's recording (Ctrl+R) and take a photo
// (Ctrl+Shift+P), both disabled until the phone is control-capable. Titles, checks and
// enabled states follow the controller's signals, so the shortcuts are right while
// the menus are closed. Every action goes through the controller.

#include "app/core/link_controller.hpp"

#include <QObject>

class QAction;
class QActionGroup;
class QMenu;
class QMenuBar;

namespace orvane::app::ui {

class LinkCommands final : public QObject {
    Q_OBJECT

public:
    LinkCommands(QMenuBar& bar, LinkController& link);

    QMenu* menu() const { return menu_; }
    QMenu* linkWith() const { return linkWith_; }
    QMenu* outputRotation() const { return outputRotation_; }
    QAction* rotateLeft() const { return rotateLeft_; }
    QAction* rotateRight() const { return rotateRight_; }

private:
    void rebuildLinkWith();
    void refreshRotation();

    LinkController& link_;
    QMenu* menu_;
    QMenu* linkWith_;
    QActionGroup* linkWithGroup_ = nullptr;
    QMenu* outputRotation_;
    QActionGroup* rotations_;
    QAction* rotateLeft_;
    QAction* rotateRight_;
};

class CameraCommands final : public QObject {
    Q_OBJECT

public:
    CameraCommands(QMenuBar& bar, LinkController& link);

    QMenu* menu() const { return menu_; }
    QAction* record() const { return record_; }
    QAction* takePhoto() const { return takePhoto_; }

private:
    void refresh();

    LinkController& link_;
    QMenu* menu_;
    QAction* record_;
    QAction* takePhoto_;
};

}  // namespace orvane::app::ui

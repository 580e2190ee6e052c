/*
 * Builds the Link and Camera menus and keeps them in step with the link controller. Triggered
 * actions only call the controller; texts, check marks and enabled states are then redrawn from
 * its signals. Each constructor connects those signals and also refreshes once itself, as no
 * signal announces the state that already exists.
 */
#include "app/ui/app_menus.hpp"

#include "app/ui/style.hpp"
#include "link/control_command.hpp"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>

namespace orvane::app::ui {

namespace {
QString text(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
}  // namespace

LinkCommands::LinkCommands(QMenuBar& bar, LinkController& link) : QObject(&bar), link_(link) {
    menu_ = bar.addMenu(QStringLiteral("Link"));
    linkWith_ = menu_->addMenu(QStringLiteral("Link with"));
    menu_->addSeparator();
    outputRotation_ = menu_->addMenu(QStringLiteral("Output Rotation"));
    rotations_ = new QActionGroup(this);
    rotations_->setExclusive(true);
    for (auto rotation : allOutputRotations) {
        QAction* action = outputRotation_->addAction(text(title(rotation)));
        action->setCheckable(true);
        // The raw value kept here is what refreshRotation compares with the controller's rotation
        // to find the action to check.
        action->setData(rawValue(rotation));
        rotations_->addAction(action);
        // Listens to triggered rather than toggled: setChecked does not emit triggered, so
        // refreshRotation can move the check mark without sending the rotation back to the
        // controller.
        connect(action, &QAction::triggered, this, [this, rotation] { link_.setOutputRotation(rotation); });
    }
    outputRotation_->addSeparator();
    rotateLeft_ = outputRotation_->addAction(QStringLiteral("Rotate Left"));
    rotateLeft_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L));
    // Reads the rotation when triggered, so repeated presses step on from the controller's current
    // value, not from the one at construction.
    connect(rotateLeft_, &QAction::triggered, this,
            [this] { link_.setOutputRotation(previous(link_.outputRotation())); });
    rotateRight_ = outputRotation_->addAction(QStringLiteral("Rotate Right"));
    rotateRight_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R));
    connect(rotateRight_, &QAction::triggered, this, [this] { link_.setOutputRotation(next(link_.outputRotation())); });

    connect(&link_, &LinkController::rosterChanged, this, &LinkCommands::rebuildLinkWith);
    connect(&link_, &LinkController::outputRotationChanged, this, &LinkCommands::refreshRotation);
    rebuildLinkWith();
    refreshRotation();
}

// Rebuilds the submenu from nothing. Clearing the menu deletes the actions it owns, but the group
// belongs to this object and has to be deleted separately; on the first call it is null and the
// delete does nothing.
void LinkCommands::rebuildLinkWith() {
    linkWith_->clear();
    delete linkWithGroup_;
    linkWithGroup_ = new QActionGroup(this);
    linkWithGroup_->setExclusive(true);
    const PeerRoster& roster = link_.roster();
    std::vector<std::pair<QString, PeerSelection>> entries = {{QStringLiteral("Any device"), PeerSelection::anyDevice()}};
    for (const auto& row : roster.rows()) entries.emplace_back(peerText(row.name), PeerSelection::named(row.name));
    for (const auto& [title, selection] : entries) {
        QAction* action = linkWith_->addAction(title);
        action->setCheckable(true);
        // With no entry equal to the roster's selection, nothing is checked.
        action->setChecked(selection == roster.selection);
        linkWithGroup_->addAction(action);
        // Copies the selection into the handler, because the entries vector is gone by the time
        // the user clicks.
        connect(action, &QAction::triggered, this, [this, selection = selection] { link_.select(selection); });
    }
}

void LinkCommands::refreshRotation() {
    for (QAction* action : rotations_->actions()) {
        action->setChecked(action->data().toInt() == rawValue(link_.outputRotation()));
    }
}

CameraCommands::CameraCommands(QMenuBar& bar, LinkController& link) : QObject(&bar), link_(link) {
    menu_ = bar.addMenu(QStringLiteral("Camera"));
    record_ = menu_->addAction(QStringLiteral("Start Recording"));
    record_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(record_, &QAction::triggered, this, [this] {
        const auto& state = link_.controlState();
        // Decides at trigger time from the last known state. Without a state the phone counts as
        // not recording, so the action asks for a start, matching the title that refresh shows.
        const bool recording = state && state->isRecording;
        link_.send(link::ControlCommand::setRecording(!recording));
    });
    takePhoto_ = menu_->addAction(QStringLiteral("Take Photo"));
    takePhoto_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    connect(takePhoto_, &QAction::triggered, this, [this] { link_.send(link::ControlCommand::capturePhoto()); });

    connect(&link_, &LinkController::controlStateChanged, this, &CameraCommands::refresh);
    connect(&link_, &LinkController::isControlCapableChanged, this, &CameraCommands::refresh);
    refresh();
}

void CameraCommands::refresh() {
    const auto& state = link_.controlState();
    const bool recording = state && state->isRecording;
    record_->setText(recording ? QStringLiteral("Stop Recording") : QStringLiteral("Start Recording"));
    record_->setEnabled(link_.isControlCapable());
    takePhoto_->setEnabled(link_.isControlCapable());
}

}  // namespace orvane::app::ui

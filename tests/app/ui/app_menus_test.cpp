/*
 * Checks the two menus and the app object by driving a real window over fakes. Menu contents are
 * compared as plain items, shortcuts are typed at the active window, and commands are read back
 * from the frames the fake link stored. The helpers call settle() around input and before reading,
 * so queued work is done before a check. The last two tests build the app themselves, because they
 * need to see it before it is first shown.
 */
#include "app/ui/app_menus.hpp"

#include "app/ui/orvane_cam_app.hpp"
#include "tests/app/ui/window_fixture.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>

namespace orvane::app::ui {
namespace {

using link::ControlCommand;

// Sent frames are read through a moving position, so each call of sent() gives just the commands
// since the one before. Clearing the fake's frames in the middle of a test would leave that
// position too high and hide later commands.
class Menus : public ::testing::Test, public testing::WindowFixture {
protected:
    LinkCommands& linkMenu() { return *app->linkCommands(); }
    CameraCommands& cameraMenu() { return *app->cameraCommands(); }

    // The visible side of a menu entry, comparable as a whole. The defaults let an expected list
    // name only what differs, such as {"Upright", true}.
    struct Item {
        Item(QString text, bool checked = false, QString shortcut = {})
            : text(std::move(text)), checked(checked), shortcut(std::move(shortcut)) {}
        QString text;
        bool checked;
        QString shortcut;
        bool operator==(const Item&) const = default;
    };
    static std::vector<Item> items(QMenu* menu) {
        std::vector<Item> out;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) {
                // A separator becomes a dash, so its place in the order is checked too.
                out.push_back({"—"});
            } else {
                out.push_back({a->text(), a->isChecked(), a->shortcut().toString()});
            }
        }
        return out;
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
        // Qt matches a window's shortcuts while that window is active, so the fixture's window
        // must be shown and active by now.
        QTest::keyClick(QApplication::activeWindow(), key, modifiers);
        settle();
    }
    std::vector<ControlCommand> sent() {
        settle();
        std::vector<ControlCommand> commands;
        for (std::size_t i = seen; i < service().sentFrames.size(); ++i) {
            const auto& frame = service().sentFrames[i];
            if (frame.kind == link::LinkFrame::Kind::controlCommand) commands.push_back(*ControlCommand::decode(frame.payload));
        }
        // Moves past frames of other kinds as well, so they aren't looked at again.
        seen = service().sentFrames.size();
        return commands;
    }
    std::size_t seen = 0;
};

TEST_F(Menus, LinkMenuItemsAndTheLinkWithPicker) {
    ASSERT_EQ(window().menuBar()->actions().size(), 2);
    EXPECT_EQ(window().menuBar()->actions()[0]->text(), "Link");
    EXPECT_EQ(window().menuBar()->actions()[1]->text(), "Camera");
    EXPECT_EQ(items(linkMenu().menu()), (std::vector<Item>{{"Link with"}, {"—"}, {"Output Rotation"}}));
    EXPECT_EQ(items(linkMenu().outputRotation()),
              (std::vector<Item>{{"Upright", true},
                                 {"Rotated Right"},
                                 {"Upside Down"},
                                 {"Rotated Left"},
                                 {"—"},
                                 {"Rotate Left", false, "Ctrl+Alt+L"},
                                 {"Rotate Right", false, "Ctrl+Alt+R"}}));
    // An empty roster: only "Any device", checked.
    EXPECT_EQ(items(linkMenu().linkWith()), (std::vector<Item>{{"Any device", true}}));
    // The peers arrive as Pixel, Alpha but are listed as Alpha, Pixel. With "Any device" at index
    // 0, that puts Pixel at index 2.
    service().emitEvent(link::LinkEvent::peersDiscovered({{"Pixel"}, {"Alpha"}}));
    settle();
    EXPECT_EQ(items(linkMenu().linkWith()), (std::vector<Item>{{"Any device", true}, {"Alpha"}, {"Pixel"}}));
    linkMenu().linkWith()->actions()[2]->trigger();
    settle();
    EXPECT_EQ(link().roster().selection, PeerSelection::named("Pixel"));
    EXPECT_EQ(items(linkMenu().linkWith()), (std::vector<Item>{{"Any device"}, {"Alpha"}, {"Pixel", true}}));
}

TEST_F(Menus, RotationShortcutsCycle) {
    // One turn left from upright wraps round to the last of the four rotations, index 3 in the
    // menu; one turn right then wraps back to the first.
    press(Qt::Key_L, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(link().outputRotation(), OutputRotation::rotatedLeft);
    EXPECT_TRUE(linkMenu().outputRotation()->actions()[3]->isChecked());
    press(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(link().outputRotation(), OutputRotation::upright);
    // Four quarter turns make a full circle, whichever way they go.
    for (int i = 0; i < 4; ++i) press(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(link().outputRotation(), OutputRotation::upright);
    for (int i = 0; i < 4; ++i) press(Qt::Key_L, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(link().outputRotation(), OutputRotation::upright);
    // Choosing the checked rotation stores and logs nothing.
    parts.defaults->remove("output.rotation");
    // With the stored key gone, writing even the same value again would show, and the copy of the
    // log lines would reveal a new one.
    const auto lines = link().lines();
    linkMenu().outputRotation()->actions()[0]->trigger();
    settle();
    EXPECT_FALSE(parts.defaults->integer("output.rotation"));
    EXPECT_EQ(link().lines(), lines);
    linkMenu().outputRotation()->actions()[2]->trigger();
    settle();
    EXPECT_EQ(link().outputRotation(), OutputRotation::upsideDown);
    // The setting is stored in degrees, not as the menu index, which is 2 here.
    EXPECT_EQ(parts.defaults->integer("output.rotation"), 180);
}

TEST_F(Menus, CameraMenuFollowsTheControlState) {
    EXPECT_EQ(items(cameraMenu().menu()),
              (std::vector<Item>{{"Start Recording", false, "Ctrl+R"}, {"Take Photo", false, "Ctrl+Shift+P"}}));
    EXPECT_FALSE(cameraMenu().record()->isEnabled());
    EXPECT_FALSE(cameraMenu().takePhoto()->isEnabled());
    // Before the phone is control-capable the shortcuts send nothing.
    press(Qt::Key_R, Qt::ControlModifier);
    press(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(sent().empty());

    linkPhone();
    EXPECT_TRUE(cameraMenu().record()->isEnabled());
    EXPECT_EQ(cameraMenu().record()->text(), "Start Recording");
    press(Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setRecording(true)}));
    link::ControlState recording;
    recording.isRecording = true;
    // The report changes the item's text, and the same Ctrl+R now asks for false where it asked
    // for true before.
    reportState(recording);
    EXPECT_EQ(cameraMenu().record()->text(), "Stop Recording");
    press(Qt::Key_R, Qt::ControlModifier);
    press(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setRecording(false), ControlCommand::capturePhoto()}));
}

// The app on fakes, not yet shown.
struct BareApp {
    // Completions run at once, so the controller's chained operations don't wait for a test to
    // call completeNext().
    BareApp() { parts.link->completesAtOnce = true; }
    apptest::TestServices parts;
    std::shared_ptr<sysext::FakeBackend> extensions = std::make_shared<sysext::FakeBackend>();
    testing::FakeScheduler scheduler;
    // Declared last, so that it is built after the parts, extensions and scheduler it uses and
    // destroyed before them.
    OrvaneCamApp app{parts.services(),
                     [this] { return std::make_unique<ExtensionManager>(extensions, "/nonexistent"); }, scheduler};
};

TEST(OrvaneCamApp, OneWindowSizedToItsContentThatEndsTheRunWhenClosed) {
    BareApp bare;
    OrvaneCamApp& app = bare.app;
    QMainWindow& window = app.window();
    EXPECT_EQ(window.windowTitle(), "OrvaneCam");
    EXPECT_EQ(window.objectName(), "main");
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Showing the window only queues the start task; discovery is on once the queue has run.
    apptest::runUiTasks();
    // Equal minimum and maximum sizes mean that the window can't be resized.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.size(), window.minimumSize());
    EXPECT_TRUE(app.link().isDiscovering());

    QApplication::setQuitOnLastWindowClosed(true);
    // The zero timer fires once exec() is running. Closing the window before that would leave the
    // loop without the event that ends it.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    EXPECT_EQ(QApplication::exec(), 0);
    // The setting belongs to the whole application, so it is turned off again for tests that run
    // later in this process.
    QApplication::setQuitOnLastWindowClosed(false);
    EXPECT_FALSE(window.isVisible());
}

TEST(OrvaneCamApp, TheStartTaskIsDroppedWhenTheColumnIsHiddenFirst) {
    BareApp bare;
    OrvaneCamApp& app = bare.app;
    app.show();
    // No events run between show() and hide(), so the start task is still queued when the column
    // goes away. When the queue runs, it must submit no extension and start no discovery.
    app.window().hide();
    apptest::runUiTasks();
    EXPECT_TRUE(bare.extensions->submissions().empty());
    EXPECT_FALSE(app.link().isDiscovering());
}

}  // namespace
}  // namespace orvane::app::ui

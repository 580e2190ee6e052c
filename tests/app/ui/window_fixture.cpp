/*
 * Brings up the whole app window for a test, drives it through events on the fake link service and
 * takes it down again. The helpers that emit events or grab the window settle it themselves, so a
 * test can read widgets right after them.
 */
#include "tests/app/ui/window_fixture.hpp"

#include "app/ui/camera_control_view.hpp"
#include "app/ui/content_view.hpp"
#include "link/control_command.hpp"
#include "link/control_state.hpp"

#include <QApplication>
#include <QTest>

namespace orvane::app::ui::testing {

WindowFixture::WindowFixture() {
    parts.link->completesAtOnce = true;
    app = std::make_unique<OrvaneCamApp>(
        parts.services(),
        [this] { return std::make_unique<ExtensionManager>(extensions, "/nonexistent/embedded"); }, scheduler);
    app->window();
    app->content()->controlPanel()->setAnimationDuration(0);
    app->show();
    app->window().activateWindow();
    // A failed wait is recorded but does not stop construction, because gtest's fatal assertions
    // cannot be used in a constructor.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&app->window()));
    EXPECT_TRUE(QTest::qWaitForWindowActive(&app->window()));
    settle();
}

WindowFixture::~WindowFixture() {
    app->window().close();
    // The app goes while the fakes it uses are still alive, and the last settle runs work its
    // teardown has queued.
    app.reset();
    settle();
}

void WindowFixture::settle() {
    apptest::runUiTasks();
    QApplication::processEvents();
    // Handling Qt events can queue further UI tasks, so they get a second round.
    apptest::runUiTasks();
}

void WindowFixture::linkPhone(const std::string& name) {
    service().emitEvent(link::LinkEvent::peerConnected(peer, name, "connected via lo"));
    service().emitEvent(link::LinkEvent::sessionEstablished(peer, name));
    service().emitEvent(link::LinkEvent::received(peer, link::controlCapableFrame()));
    settle();
}

void WindowFixture::reportState(const link::ControlState& state) {
    service().emitEvent(link::LinkEvent::received(peer, link::controlStateFrame(state)));
    settle();
}

QImage WindowFixture::shot(const std::string& name) {
    settle();
    QImage image = app->window().grab().toImage();
    image.save(QString::fromStdString(std::string(ORVANE_BINARY_DIR) + "/shots/" + name + ".png"));
    return image;
}

}  // namespace orvane::app::ui::testing

#pragma once
// The whole app on fakes, offscreen: the controller on the fake link service, the
// extension manager on the fake system-extension backend, a fake scheduler for the
// hold timeouts and the elapsed-time tick. Finds widgets by objectName and saves window
// grabs under build/shots/ for people to look at.

#include "app/core/extension_manager.hpp"
#include "app/support/test_services.hpp"
#include "app/ui/orvane_cam_app.hpp"
#include "platform/sysext/fake_backend.hpp"
#include "tests/app/ui/fake_scheduler.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QMainWindow>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>

namespace orvane::app::ui::testing {

class WindowFixture {
public:
    WindowFixture();
    ~WindowFixture();

    LinkController& link() { return app->link(); }
    QMainWindow& window() { return app->window(); }
    apptest::FakeLinkService& service() { return *parts.link; }

    template <typename T = QWidget>
    T* find(const QString& name) {
        T* widget = app->window().findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }

    // Runs queued UI-thread work (link completions included) until nothing is left.
    void settle();
    // A phone that links and reports itself control-capable with this state.
    void linkPhone(const std::string& name = "Pixel Phone");
    void reportState(const link::ControlState& state);
    // The window as it looks now, saved as build/shots/<name>.png.
    QImage shot(const std::string& name);

    apptest::TestServices parts;
    std::shared_ptr<sysext::FakeBackend> extensions = std::make_shared<sysext::FakeBackend>();
    FakeScheduler scheduler;
    std::unique_ptr<OrvaneCamApp> app;
    link::LinkPeerID peer{1};
};

}  // namespace orvane::app::ui::testing

/*
 * Creates the link controller and the main window on first request and returns the same objects
 * afterwards. Asking for the window also creates the controller, because the menus and the content
 * are built on a reference to it.
 */
#include "app/ui/orvane_cam_app.hpp"

#include "app/ui/app_menus.hpp"
#include "app/ui/content_view.hpp"

#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>

namespace orvane::app::ui {

OrvaneCamApp::OrvaneCamApp(AppServices services, ExtensionManagerFactory managers, Scheduler& scheduler)
    : services_(std::move(services)), managers_(std::move(managers)), scheduler_(scheduler) {}

OrvaneCamApp::~OrvaneCamApp() {
    // The window goes first, since its content holds a reference to the controller.
    window_.reset();
    link_.reset();
}

LinkController& OrvaneCamApp::link() {
    if (!link_) link_ = std::make_unique<LinkController>(services_);
    return *link_;
}

QMainWindow& OrvaneCamApp::window() {
    if (window_) return *window_;
    LinkController& controller = link();
    window_ = std::make_unique<QMainWindow>();
    window_->setWindowTitle(QString::fromLatin1(windowTitle));
    window_->setObjectName(QString::fromLatin1(windowIdentifier));
    linkCommands_ = new LinkCommands(*window_->menuBar(), controller);
    cameraCommands_ = new CameraCommands(*window_->menuBar(), controller);
    // Without a factory a null manager is passed, and ContentView makes its own. setCentralWidget
    // then hands the view to the window, so content_ does not own it.
    content_ = new ContentView(controller, *controller.preview(), managers_ ? managers_() : nullptr, scheduler_);
    window_->setCentralWidget(content_);
    // The window follows its content: the user can make it neither larger nor smaller.
    content_->layout()->setSizeConstraint(QLayout::SetFixedSize);
    window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
    return *window_;
}

void OrvaneCamApp::show() { window().show(); }

}  // namespace orvane::app::ui

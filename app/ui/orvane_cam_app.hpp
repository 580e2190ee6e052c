#pragma once
// The app's top level: the one controller, made the first time something needs it,
// the one window "OrvaneCam" (objectName "main") sized to its content, with the
// "Link" menu before the "Camera" menu. Closing the window ends the application's
// event loop. UI thread only.

#include "app/core/app_services.hpp"
#include "app/core/extension_manager.hpp"
#include "app/core/link_controller.hpp"
#include "app/ui/scheduler.hpp"

#include <functional>
#include <memory>

class QMainWindow;

namespace orvane::app::ui {

class CameraCommands;
class ContentView;
class LinkCommands;

class OrvaneCamApp {
public:
    using ExtensionManagerFactory = std::function<std::unique_ptr<ExtensionManager>()>;

    static constexpr const char* windowTitle = "OrvaneCam";
    static constexpr const char* windowIdentifier = "main";

    // managers: empty makes the manager of the user's session.
    explicit OrvaneCamApp(AppServices services, ExtensionManagerFactory managers = {},
                          Scheduler& scheduler = QtScheduler::shared());
    ~OrvaneCamApp();
    OrvaneCamApp(const OrvaneCamApp&) = delete;
    OrvaneCamApp& operator=(const OrvaneCamApp&) = delete;

    // The controller, made from the services on first use.
    LinkController& link();
    // The window with its content and menus, built on first use.
    QMainWindow& window();
    void show();

    ContentView* content() const { return content_; }
    LinkCommands* linkCommands() const { return linkCommands_; }
    CameraCommands* cameraCommands() const { return cameraCommands_; }

private:
    AppServices services_;
    ExtensionManagerFactory managers_;
    Scheduler& scheduler_;
    std::unique_ptr<LinkController> link_;
    // Declared after the controller, so the window (which refers to it) goes first.
    std::unique_ptr<QMainWindow> window_;
    ContentView* content_ = nullptr;
    LinkCommands* linkCommands_ = nullptr;
    CameraCommands* cameraCommands_ = nullptr;
};

}  // namespace orvane::app::ui

// The app's extension manager over the systemd backend and the mock user manager:
// answers made on the backend's thread reach the manager on the UI thread, and a
// first launch installs the camera, a later check finds it, Uninstall removes it.
#include "app/core/extension_manager.hpp"

#include "app/qt_test_application.hpp"
#include "sysext_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::sysexttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ExtensionManagerOnSystemd, FirstLaunchInstallsACheckFindsItAndUninstallRemovesIt) {
    apptest::ensureApplication();
    UserFolders user;
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isUp()) << bus.transcript();
    SystemdMock mock(bus.address(), user.layout.unitFolder());
    ASSERT_TRUE(mock.isUp()) << mock.transcript();

    app::ExtensionManager manager(
        std::make_shared<sysext::SystemdUserBackend>(user.layout, sysext::SystemdUserBackend::busAt(bus.address())),
        fs::path(ORVANE_EMBEDDED_EXTENSIONS) / (std::string(extensionId) + ".systemextension"));
    std::vector<std::string> statuses;
    QObject::connect(&manager, &app::ExtensionManager::statusChanged,
                     [&] { statuses.push_back(manager.status().toStdString()); });
    const auto settles = [&](const std::string& last) {
        return apptest::runUiThreadUntil([&] { return !statuses.empty() && statuses.back() == last && !manager.isBusy(); },
                                         30s);
    };

    const std::string installed = "Active ✅ — \"Orvane\" should now appear in FaceTime / Zoom / QuickTime.";
    manager.checkStatus();
    ASSERT_TRUE(settles(installed)) << ::testing::PrintToString(statuses);
    EXPECT_THAT(statuses, ElementsAre("Checking the Orvane virtual camera…", "Not installed — activating…",
                                      "Requesting activation… approve in System Settings if prompted.", installed));
    EXPECT_TRUE(fs::exists(user.installedCopy() / "bin/orvanecam-extension"));

    statuses.clear();
    const std::string current = "Active ✅ — \"Orvane\" is available in FaceTime / Zoom / OBS.";
    // The check that caused the activation has finished by now, so a new one is submitted.
    ASSERT_TRUE(apptest::runUiThreadUntil(
        [&] {
            manager.checkStatus();
            return !statuses.empty();
        },
        30s));
    ASSERT_TRUE(settles(current)) << ::testing::PrintToString(statuses);
    EXPECT_THAT(statuses, ElementsAre("Checking the Orvane virtual camera…", current));

    statuses.clear();
    const std::string removed = "Deactivated — the \"Orvane\" camera was removed.";
    manager.deactivate();
    EXPECT_TRUE(manager.isBusy());
    ASSERT_TRUE(settles(removed)) << ::testing::PrintToString(statuses);
    EXPECT_THAT(statuses, ElementsAre("Requesting deactivation…", removed));
    EXPECT_THAT(user.entries(), IsEmpty());
}

}  // namespace
}  // namespace orvane::sysexttest

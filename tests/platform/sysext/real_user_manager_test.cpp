// The systemd backend with a real systemd user manager: install, start by socket
// activation when a camera client connects, and remove. Where no user manager can
// run here, the test says why and skips.
#include "platform/cmio/socket.hpp"
#include "platform/sysext/extension_bundle.hpp"
#include "platform/sysext/systemd_user_backend.hpp"

#include "sysext_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

namespace orvane::sysexttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using sysext::RequestKind;

// Called with "start" and a group name to run the manager, and with "cleanup" and the same name to
// clear up after it.
const std::string script = std::string(ORVANE_SOURCE_DIR) + "/tests/platform/sysext/user-manager.sh";

// Runs a user manager whose home, runtime, config and data folders all lie in one temporary
// folder, so the units it loads and the bus it starts are the test's own. SetUp ends in one of
// three ways: a skip with the reason, a failure when the manager never takes its bus name, or a
// manager ready for the backend.
class RealUserManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/lib/systemd/user/dbus.socket")) {
            GTEST_SKIP() << "no user bus units (/usr/lib/systemd/user/dbus.socket, package dbus-user-session)";
        }
        runtime = user.dir.path() / "runtime";
        home = user.dir.path() / "home";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directories(home);
        fs::create_directories(user.layout.unitFolder());
        // The only units the manager starts by itself: the user bus, as in a login
        // session. The manager offers its API on that bus once the bus runs.
        std::ofstream(user.layout.unitFolder() / "orvane-test.target")
            << "[Unit]\nDescription=OrvaneCam test\nWants=dbus.socket dbus.service\nAfter=dbus.socket dbus.service\n";
        // The pid and a random number keep the names of parallel or repeated runs apart, so that
        // cleanup in one run does not hit another's group.
        group = "orvane-sysext-test." + std::to_string(::getpid()) + "." + std::to_string(std::random_device{}());
        manager = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/bash", script, "start", group},
                                                 environment(),
                                                 std::vector<std::string>{"NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID",
                                                                          "LISTEN_FDNAMES", "PIPEWIRE_RUNTIME_DIR",
                                                                          "PIPEWIRE_REMOTE", "MANAGERPID", "INVOCATION_ID"});
        // wait(0ms) just polls. The loop ends as soon as the manager has exited or systemctl gets
        // an answer, so an early exit does not use up the 20 seconds.
        const bool up = eventually([&] { return manager->wait(0ms) || systemctl({"show-environment"}).has_value(); }, 20s);
        // Looked at before up, because up is also true when the manager has exited. Status 77 is
        // taken as "cannot run here", with the last line of its error output as the reason;
        // another status is a skip too, with the whole transcript.
        if (auto status = manager->wait(0ms)) {
            const auto err = manager->err();
            if (*status == 77) GTEST_SKIP() << "no systemd user manager can run here: " << (err.empty() ? "" : err.back());
            GTEST_SKIP() << "systemd --user ended at once (exit " << *status << "): " << manager->transcript();
        }
        if (!up) GTEST_SKIP() << "systemd --user did not answer within 20 s: " << manager->transcript();
        // systemctl can get its answer over the private socket before the manager has taken its
        // name on the bus. The backend talks over the bus, so the test has to wait for the name as
        // well.
        ASSERT_TRUE(eventually([&] { return ownsSystemdName(); }, 20s))
            << "the user manager does not own org.freedesktop.systemd1 on the session bus\n" << manager->transcript();
    }

    // Also runs after SetUp skipped or failed, so manager may still be null here.
    void TearDown() override {
        if (manager) manager->stop(SIGTERM);
        ChildProcess cleanup({"/bin/bash", script, "cleanup", group}, {});
        cleanup.wait(30s);
    }

    // Shared by the manager and systemctl: the same XDG_RUNTIME_DIR is what leads systemctl to
    // this manager and not to the one of the login session.
    std::map<std::string, std::string> environment() const {
        return {{"HOME", home.string()},
                {"XDG_RUNTIME_DIR", runtime.string()},
                {"XDG_CONFIG_HOME", user.layout.configHome.string()},
                {"XDG_DATA_HOME", user.layout.dataHome.string()},
                {"DBUS_SESSION_BUS_ADDRESS", busAddress()}};
    }

    // systemctl --user against this manager (over its private socket): its output
    // when it exits 0 or 3 (inactive), else absent.
    std::optional<std::string> systemctl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"/usr/bin/systemctl", "--user", "--no-pager"});
        ChildProcess run(arguments, environment());
        const auto status = run.wait(30s);
        // Status 3 has to count as an answer, or is-active on a stopped unit would be absent
        // instead of "inactive". A timeout is absent too. Of the output, the first line alone is
        // returned, and an empty text when there is none.
        if (!status || (*status != 0 && *status != 3)) return std::nullopt;
        const auto out = run.out();
        return out.empty() ? std::string() : out.front();
    }

    std::string busAddress() const { return "unix:path=" + (runtime / "bus").string(); }

    // Asks the bus daemon itself who owns the name, which does not start anything. If dbus-send
    // fails or times out there is no "boolean true" line, so the result is false and the caller's
    // polling goes on.
    bool ownsSystemdName() const {
        ChildProcess ask({"/usr/bin/dbus-send", "--bus=" + busAddress(), "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.systemd1"},
                         {});
        ask.wait(10s);
        for (const auto& line : ask.out()) {
            if (line.find("boolean true") != std::string::npos) return true;
        }
        return false;
    }

    // Declared before manager and so destroyed after it: the folders outlive the process that
    // works in them.
    UserFolders user;
    fs::path runtime, home;
    std::string group;
    std::unique_ptr<ChildProcess> manager;
};

TEST_F(RealUserManager, InstallsStartsOnTheFirstCameraClientAndRemoves) {
    sysext::SystemdUserBackend backend(user.layout, sysext::SystemdUserBackend::busAt(busAddress()), 30s);
    ASSERT_THAT(run(backend, RequestKind::activation), ElementsAre("finished completed")) << manager->transcript();
    EXPECT_EQ(systemctl({"is-enabled", "orvanecam-extension.service"}), "enabled");
    EXPECT_EQ(systemctl({"is-active", "orvanecam-extension.socket"}), "active");

    // Stopped, the service comes back when a camera client connects to the socket.
    ASSERT_TRUE(systemctl({"stop", "orvanecam-extension.service"}));
    // Proves that the service is down before the client connects, so that "active" further on can
    // come from socket activation alone.
    EXPECT_EQ(systemctl({"is-active", "orvanecam-extension.service"}), "inactive");
    const auto socketPath = runtime / "orvanecam" / "camera-bus.sock";
    {
        // The client lives in this block, so its connection is closed before the properties and
        // removal requests are made.
        extensiontest::CameraClient camera(socketPath);
        ASSERT_TRUE(camera.find()) << manager->transcript();
        ASSERT_EQ(camera.start(), 0);
        const auto frames = camera.waitForFrames(2, 10s);
        ASSERT_GE(frames.size(), 2u);
        EXPECT_TRUE(frames[1].isBars());
        EXPECT_EQ(systemctl({"is-active", "orvanecam-extension.service"}), "active");
        camera.stop();
    }
    // A missing or unreadable Info in the installed copy turns into "?", which makes the
    // comparison fail with a readable text instead of throwing.
    EXPECT_THAT(run(backend, RequestKind::properties),
                ElementsAre("found " + sysext::bundleVersionText(user.installedCopy()).value_or("?") + " enabled",
                            "finished completed"));

    ASSERT_THAT(run(backend, RequestKind::deactivation), ElementsAre("finished completed")) << manager->transcript();
    EXPECT_EQ(systemctl({"is-active", "orvanecam-extension.service"}), "inactive");
    EXPECT_EQ(systemctl({"is-active", "orvanecam-extension.socket"}), "inactive");
    // connectToBus holds a descriptor when it succeeds. After the removal nobody may be listening
    // at the path that worked above.
    EXPECT_FALSE(std::holds_alternative<cv::UniqueFd>(cmio::bus::connectToBus(socketPath)));
    // Only the test's own target is left.
    std::vector<std::string> left;
    for (const auto& entry : user.entries()) {
        if (entry != "config/systemd/user/orvane-test.target") left.push_back(entry);
    }
    EXPECT_THAT(left, IsEmpty());
}

}  // namespace
}  // namespace orvane::sysexttest

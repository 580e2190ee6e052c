#include "app/core/extension_manager.hpp"

#include "platform/oslog/logger.hpp"
#include "platform/sysext/fake_backend.hpp"

#include "app/qt_test_application.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using sysext::ExtensionProperties;
using sysext::RequestKind;
using sysext::RequestResult;

using apptest::ensureApplication;

void drainUiThread() {
    // An answer posts its work as a new task, so a few rounds empty the queue.
    for (int round = 0; round < 4; ++round) QCoreApplication::sendPostedEvents();
}

const std::string checking = "Checking the Orvane virtual camera…";
const std::string requestingActivation = "Requesting activation… approve in System Settings if prompted.";
const std::string requestingDeactivation = "Requesting deactivation…";
const std::string activeSame = "Active ✅ — \"Orvane\" is available in FaceTime / Zoom / OBS.";
const std::string waiting =
    "Waiting for approval in System Settings › General › Login Items & Extensions › Camera Extensions.";
const std::string notInstalled = "Not installed — activating…";
const std::string activated = "Active ✅ — \"Orvane\" should now appear in FaceTime / Zoom / QuickTime.";
const std::string reboot = "Finished: reboot may be required to complete activation.";
const std::string deactivated = "Deactivated — the \"Orvane\" camera was removed.";

ExtensionProperties entry(std::string shortVersion, std::string build, bool enabled, bool uninstalling = false,
                          bool awaitingApproval = false) {
    return {std::move(shortVersion), std::move(build), enabled, awaitingApproval, uninstalling};
}

// A folder standing in for the extension inside the app, with an Info file or none.
class EmbeddedCopy {
public:
    explicit EmbeddedCopy(const std::string& info) {
        char pattern[] = "/tmp/orvane-embedded.XXXXXX";
        folder_ = ::mkdtemp(pattern);
        if (!info.empty()) std::ofstream(folder_ / "Info") << info;
    }
    ~EmbeddedCopy() { fs::remove_all(folder_); }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
};

const std::string embedded13 =
    "CFBundleIdentifier=com.vextor82.OrvaneCam.Extension\nCFBundleShortVersionString=1.3\nCFBundleVersion=9\n";

struct Step {
    enum Op { check, activate, deactivate, found, approval, finish, finishAfterReboot, fail } op;
    int request = -1;  // which submission the answer is for; -1 is the newest
    std::vector<ExtensionProperties> entries = {};
    std::string description = {};
};

struct Case {
    const char* name;
    std::string embeddedInfo;  // empty: the app carries no readable Info
    std::vector<Step> steps;
    std::vector<std::string> statuses;  // every status set, in order, after the initial one
    bool busy;
    std::vector<RequestKind> submitted;
};

TEST(ExtensionManager, StartsCheckingAndIdle) {
    ensureApplication();
    auto fake = std::make_shared<sysext::FakeBackend>();
    ExtensionManager manager(fake, "/nonexistent");
    EXPECT_EQ(manager.status().toStdString(), checking);
    EXPECT_FALSE(manager.isBusy());
    EXPECT_TRUE(fake->submissions().empty());
    EXPECT_STREQ(ExtensionManager::extensionIdentifier, "com.vextor82.OrvaneCam.Extension");
}

TEST(ExtensionManager, RequestsAndAnswers) {
    using S = Step;
    const auto P = RequestKind::properties;
    const auto A = RequestKind::activation;
    const auto D = RequestKind::deactivation;
    const Case cases[] = {
        {"first launch: nothing installed, approval asked, then completed",
         embedded13,
         {{S::check}, {S::found, 0, {}}, {S::approval, 1}, {S::finish, 0}, {S::finish, 1}},
         {checking, notInstalled, requestingActivation, waiting, activated},
         false,
         {P, A}},
        {"update 1.2 (7) to 1.3 (9)",
         embedded13,
         {{S::check}, {S::found, 0, {entry("1.2", "7", true)}}, {S::finish, 0}},
         {checking, "Updating 1.2 (7) → 1.3 (9)…", requestingActivation},
         true,
         {P, A}},
        {"same version installed",
         embedded13,
         {{S::check}, {S::found, 0, {entry("1.3", "9", true)}}, {S::finish, 0}},
         {checking, activeSame},
         false,
         {P}},
        {"no embedded version: an enabled copy counts as current",
         "",
         {{S::check}, {S::found, 0, {entry("0.9", "1", true)}}},
         {checking, activeSame},
         false,
         {P}},
        {"Info without a build: no embedded version",
         "CFBundleShortVersionString=1.3\n",
         {{S::check}, {S::found, 0, {entry("0.9", "1", true)}}},
         {checking, activeSame},
         false,
         {P}},
        {"an enabled entry that is uninstalling is ignored",
         embedded13,
         {{S::check}, {S::found, 0, {entry("1.3", "9", true, true)}}},
         {checking, notInstalled, requestingActivation},
         true,
         {P, A}},
        {"uninstalling entry ignored, another awaits approval",
         embedded13,
         {{S::check}, {S::found, 0, {entry("1.3", "9", true, true), entry("1.3", "9", false, false, true)}}},
         {checking, waiting},
         false,
         {P}},
        {"two enabled entries: the first (current) decides",
         embedded13,
         {{S::check}, {S::found, 0, {entry("1.3", "9", true), entry("1.2", "7", true)}}},
         {checking, activeSame},
         false,
         {P}},
        {"two enabled entries: the first (older) decides",
         embedded13,
         {{S::check}, {S::found, 0, {entry("1.2", "7", true), entry("1.3", "9", true)}}},
         {checking, "Updating 1.2 (7) → 1.3 (9)…", requestingActivation},
         true,
         {P, A}},
        {"a disabled entry before an enabled one is passed over",
         embedded13,
         {{S::check}, {S::found, 0, {entry("1.2", "7", false), entry("1.3", "9", true)}}},
         {checking, activeSame},
         false,
         {P}},
        {"check while busy does nothing, not even the checking text",
         embedded13,
         {{S::activate}, {S::check}},
         {requestingActivation},
         true,
         {A}},
        {"a second check while one is pending does nothing",
         embedded13,
         {{S::check}, {S::check}},
         {checking},
         false,
         {P}},
        {"a finished check allows the next one",
         embedded13,
         {{S::check}, {S::finish, 0}, {S::check}},
         {checking, checking},
         false,
         {P, P}},
        {"failed status check: description in parentheses, then checks again",
         embedded13,
         {{S::check}, {S::fail, 0, {}, "no user bus"}, {S::check}},
         {checking, "Status check failed — click Install if the camera is missing. (no user bus)", checking},
         false,
         {P, P}},
        {"failed status check leaves a running install busy",
         embedded13,
         {{S::check}, {S::activate}, {S::fail, 0, {}, "x"}},
         {checking, requestingActivation, "Status check failed — click Install if the camera is missing. (x)"},
         true,
         {P, A}},
        {"failed activation",
         embedded13,
         {{S::activate}, {S::fail, 0, {}, "orvanecam-extension.service failed to start: failed"}},
         {requestingActivation, "Failed ❌ — orvanecam-extension.service failed to start: failed"},
         false,
         {A}},
        {"failed deactivation",
         embedded13,
         {{S::deactivate}, {S::fail, 0, {}, "StopUnit failed: Access denied"}},
         {requestingDeactivation, "Failed ❌ — StopUnit failed: Access denied"},
         false,
         {D}},
        {"\"not installed\" found while busy submits nothing",
         embedded13,
         {{S::check}, {S::activate}, {S::found, 0, {}}},
         {checking, requestingActivation, notInstalled},
         true,
         {P, A}},
        {"another version found while busy submits nothing",
         embedded13,
         {{S::check}, {S::deactivate}, {S::found, 0, {entry("1.2", "7", true)}}},
         {checking, requestingDeactivation, "Updating 1.2 (7) → 1.3 (9)…"},
         true,
         {P, D}},
        {"finished deactivation",
         embedded13,
         {{S::deactivate}, {S::finish, 0}},
         {requestingDeactivation, deactivated},
         false,
         {D}},
        {"activation that completes after a reboot",
         embedded13,
         {{S::activate}, {S::finishAfterReboot, 0}},
         {requestingActivation, reboot},
         false,
         {A}},
        {"approval asked for the status check keeps the flag as it is",
         embedded13,
         {{S::check}, {S::approval, 0}},
         {checking, waiting},
         false,
         {P}},
        {"properties of a request that is not the pending check are ignored",
         embedded13,
         {{S::check}, {S::fail, 0, {}, "x"}, {S::found, 0, {}}},
         {checking, "Status check failed — click Install if the camera is missing. (x)"},
         false,
         {P}},
        {"the check's own finish after the activation it caused only clears the check",
         embedded13,
         {{S::check}, {S::found, 0, {}}, {S::finish, 1}, {S::finish, 0}},
         {checking, notInstalled, requestingActivation, activated},
         false,
         {P, A}},
    };

    ensureApplication();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmbeddedCopy embedded(c.embeddedInfo);
        auto fake = std::make_shared<sysext::FakeBackend>();
        ExtensionManager manager(fake, embedded.folder());
        std::vector<std::string> statuses;
        QObject::connect(&manager, &ExtensionManager::statusChanged,
                         [&] { statuses.push_back(manager.status().toStdString()); });
        for (const auto& step : c.steps) {
            const auto request = [&] {
                const auto& all = fake->submissions();
                return step.request < 0 ? fake->last() : all.at(static_cast<std::size_t>(step.request)).request;
            };
            switch (step.op) {
            case Step::check: manager.checkStatus(); break;
            case Step::activate: manager.activate(); break;
            case Step::deactivate: manager.deactivate(); break;
            case Step::found: fake->foundProperties(request(), step.entries); break;
            case Step::approval: fake->needsUserApproval(request()); break;
            case Step::finish: fake->finish(request(), RequestResult::completed); break;
            case Step::finishAfterReboot: fake->finish(request(), RequestResult::willCompleteAfterReboot); break;
            case Step::fail: fake->fail(request(), step.description); break;
            }
            drainUiThread();
        }
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(manager.isBusy(), c.busy);
        std::vector<RequestKind> submitted;
        for (const auto& s : fake->submissions()) {
            submitted.push_back(s.request->kind());
            EXPECT_EQ(s.request->identifier(), "com.vextor82.OrvaneCam.Extension");
        }
        EXPECT_EQ(submitted, c.submitted);
    }
}

TEST(ExtensionManager, ReplacementIsAlwaysReplace) {
    ensureApplication();
    auto fake = std::make_shared<sysext::FakeBackend>();
    ExtensionManager manager(fake, "/nonexistent");
    manager.activate();
    for (const auto& [existing, replacement] : {std::pair{entry("1.2", "7", true), entry("1.3", "9", false)},
                                                std::pair{entry("2.0", "1", true), entry("1.3", "9", false)}}) {
        EXPECT_EQ(fake->askReplacement(fake->last(), existing, replacement), sysext::ReplacementAction::replace);
    }
}

TEST(ExtensionManager, EveryFailureIsLoggedOnceAtErrorLevel) {
    ensureApplication();
    oslog::ScopedLogCapture capture;
    auto fake = std::make_shared<sysext::FakeBackend>();
    ExtensionManager manager(fake, "/nonexistent");
    manager.checkStatus();
    fake->fail(fake->last(), "no user bus");
    drainUiThread();
    manager.activate();
    fake->fail(fake->last(), "replacement cancelled");
    drainUiThread();
    std::vector<oslog::LogRecord> expected;
    for (const char* text : {"no user bus", "replacement cancelled"}) {
        expected.push_back({"com.vextor82.OrvaneCam", "ExtensionManager", oslog::Level::error,
                            std::string("System extension request failed: ") + text});
    }
    EXPECT_EQ(capture.sink().records(), expected);
}

TEST(ExtensionManager, AnswersAfterTheManagerIsGoneDoNothing) {
    ensureApplication();
    auto fake = std::make_shared<sysext::FakeBackend>();
    {
        ExtensionManager manager(fake, "/nonexistent");
        manager.activate();
        fake->finish(fake->last(), RequestResult::completed);
    }
    drainUiThread();  // the answer runs with its manager destroyed
    fake->fail(fake->last(), "late");
    drainUiThread();
    SUCCEED();
}

}  // namespace
}  // namespace orvane::app

// The systemd backend against a mock user manager on a private session bus: the
// files it installs, the manager calls it makes and in which order, and how each
// failure reads.
#include "platform/sysext/extension_bundle.hpp"
#include "platform/sysext/systemd_user_backend.hpp"

#include "sysext_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace orvane::sysexttest {
namespace {

using sysext::ReplacementAction;
using sysext::RequestKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string socketUnit = "orvanecam-extension.socket";
const std::string serviceUnit = "orvanecam-extension.service";

fs::path embeddedBundle() { return fs::path(ORVANE_EMBEDDED_EXTENSIONS) / (std::string(extensionId) + ".systemextension"); }
// The "?" stands in for an unreadable Info and lets a comparison fail visibly rather than throw.
std::string embeddedVersion() { return sysext::bundleVersionText(embeddedBundle()).value_or("?"); }

// A copy of the embedded extension that calls itself another version; returns the
// folder that holds it, to use as a layout's embedded extensions.
fs::path bundleWithVersion(const TempDir& dir, const std::string& shortVersion, const std::string& build) {
    const auto folder = dir.path() / ("embedded-" + shortVersion + "-" + build);
    const auto bundle = folder / (std::string(extensionId) + ".systemextension");
    // The recursive copy creates the bundle folder but not the parent above it.
    fs::create_directories(folder);
    fs::copy(embeddedBundle(), bundle, fs::copy_options::recursive);
    // Truncates the copied Info and writes a new one; the executable and units stay those of the
    // embedded extension. For "1.2" and "7" the version text becomes "1.2 (7)".
    std::ofstream(bundle / "Info", std::ios::trunc) << "CFBundleIdentifier=" << extensionId
                                                    << "\nCFBundleShortVersionString=" << shortVersion
                                                    << "\nCFBundleVersion=" << build << "\n";
    return folder;
}

// Builds the unit text that the tests expect from the backend: the placeholder line becomes the
// quoted path of the installed executable and the rest stays as it is. The socket unit passes
// through unchanged unless it holds that line. A "%" in the path is not doubled here, so this fits
// folders without one.
std::string unitAsInstalled(const std::string& unit, const fs::path& installedCopy) {
    auto text = readFile(embeddedBundle() / unit);
    const std::string line = "ExecStart=@ORVANECAM_EXTENSION_BIN@\n";
    if (auto at = text.find(line); at != std::string::npos) {
        text.replace(at, line.size(),
                     "ExecStart=\"" + (installedCopy / "bin/orvanecam-extension").string() + "\"\n");
    }
    return text;
}

// Gives each test fresh folders, a bus and a mock manager on that bus. The members are destroyed
// in reverse order: the backend first, while its manager and bus still run, then the mock, the bus
// and the folders.
class SystemdBackend : public ::testing::Test {
protected:
    // The bus has to be up before the mock is made, because the mock connects to it. The mock gets
    // the same unit folder the backend writes to, so that it can link the units there.
    void SetUp() override {
        ASSERT_TRUE(bus.isUp()) << bus.transcript();
        mock = std::make_unique<SystemdMock>(bus.address(), folders.layout.unitFolder());
        ASSERT_TRUE(mock->isUp()) << mock->transcript();
    }
    // Makes a further backend on the same bus and mock, for tests that need another layout or
    // timeout or two backends at once.
    std::unique_ptr<sysext::SystemdUserBackend> backendFor(const sysext::SystemdUserLayout& layout,
                                                           std::chrono::milliseconds jobTimeout = 10s) {
        return std::make_unique<sysext::SystemdUserBackend>(layout, sysext::SystemdUserBackend::busAt(bus.address()),
                                                            jobTimeout);
    }
    // Made at the first use and then kept, so successive requests in a test go through one backend
    // object.
    sysext::SystemdUserBackend& backend() {
        if (!backend_) backend_ = backendFor(folders.layout);
        return *backend_;
    }

    UserFolders folders;
    PrivateSessionBus bus;
    std::unique_ptr<SystemdMock> mock;

private:
    std::unique_ptr<sysext::SystemdUserBackend> backend_;
};

TEST_F(SystemdBackend, ActivationInstallsTheCopyWritesTheUnitsThenEnablesAndStartsSocketFirst) {
    EXPECT_THAT(run(backend(), RequestKind::activation), ElementsAre("finished completed"));

    const auto installed = folders.installedCopy();
    EXPECT_EQ(readFile(installed / "bin/orvanecam-extension"), readFile(embeddedBundle() / "bin/orvanecam-extension"));
    EXPECT_EQ(::access((installed / "bin/orvanecam-extension").c_str(), X_OK), 0);
    EXPECT_EQ(readFile(installed / "Info"), readFile(embeddedBundle() / "Info"));
    for (const auto& unit : {socketUnit, serviceUnit}) {
        // Compared with the expected text built from the embedded unit, so a change other than the
        // filled-in path fails here.
        EXPECT_EQ(readFile(folders.layout.unitFolder() / unit), unitAsInstalled(unit, installed)) << unit;
    }
    // The order matters. Reload makes the manager read the new unit files before it is asked to
    // enable them. The socket is up before the service starts, and RestartUnit lets a service that
    // was already running change over to the new copy. The two flags after EnableUnitFiles are
    // runtime (False: the links are permanent) and force (True: existing links are replaced).
    EXPECT_THAT(mock->calls(), ElementsAre("Subscribe", "Reload",
                                           "EnableUnitFiles " + socketUnit + "," + serviceUnit + " False True",
                                           "StartUnit " + socketUnit + " replace",
                                           "RestartUnit " + serviceUnit + " replace"));
    // Nothing staged or moved aside is left, and the units are linked where their [Install] says.
    EXPECT_THAT(folders.entries(),
                ElementsAre("config/systemd/user/default.target.wants/" + serviceUnit,
                            "config/systemd/user/" + serviceUnit, "config/systemd/user/" + socketUnit,
                            "config/systemd/user/sockets.target.wants/" + socketUnit,
                            "data/orvanecam/SystemExtensions/" + std::string(extensionId) + "/Info",
                            "data/orvanecam/SystemExtensions/" + std::string(extensionId) + "/bin/orvanecam-extension",
                            "data/orvanecam/SystemExtensions/" + std::string(extensionId) + "/" + serviceUnit,
                            "data/orvanecam/SystemExtensions/" + std::string(extensionId) + "/" + socketUnit));
}

TEST_F(SystemdBackend, PropertiesReportNothingBeforeAndTheEnabledCopyAfterActivation) {
    // With nothing installed the request still succeeds, and its list is empty.
    EXPECT_THAT(run(backend(), RequestKind::properties), ElementsAre("found", "finished completed"));
    ASSERT_THAT(run(backend(), RequestKind::activation), ElementsAre("finished completed"));
    EXPECT_THAT(run(backend(), RequestKind::properties),
                ElementsAre("found " + embeddedVersion() + " enabled", "finished completed"));
    // The same version again: nothing to replace, the copy and units are written afresh.
    EXPECT_THAT(run(backend(), RequestKind::activation), ElementsAre("finished completed"));
    // Shows that the second activation went through to its last step instead of stopping early
    // because the versions match.
    EXPECT_EQ(mock->calls().back(), "RestartUnit " + serviceUnit + " replace");
}

TEST_F(SystemdBackend, AnInstalledCopyOfAnotherVersionIsReplacedOnlyWhenTheDelegateSaysSo) {
    struct Row {
        ReplacementAction answer;
        std::string end;
        std::string installedVersion;
    };
    // The order of the rows counts. The cancelled row must leave 1.2 (7) installed, and the
    // replace row then has to get the very same question about it.
    const Row rows[] = {
        {ReplacementAction::cancel, "failed: replacement cancelled", "1.2 (7)"},
        {ReplacementAction::replace, "finished completed", embeddedVersion()},
    };
    TempDir fixtures;
    // Differs from the fixture's layout in the embedded extensions alone; both install into the
    // same data and config folders, so the second backend finds the copy of the first.
    auto older = folders.layout;
    older.embeddedExtensions = bundleWithVersion(fixtures, "1.2", "7");
    // The temporary backend lives until the end of this statement, which is after run() has
    // returned.
    ASSERT_THAT(run(*backendFor(older), RequestKind::activation), ElementsAre("finished completed"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.end);
        EXPECT_THAT(run(backend(), RequestKind::activation, row.answer),
                    ElementsAre("replace? 1.2 (7) → " + embeddedVersion(), row.end));
        // Reads the version from the disk, so a cancelled request that had already swapped the
        // copy would be noticed.
        EXPECT_EQ(sysext::bundleVersionText(folders.installedCopy()), row.installedVersion);
    }
}

TEST_F(SystemdBackend, DeactivationStopsDisablesAndRemovesEverything) {
    ASSERT_THAT(run(backend(), RequestKind::activation), ElementsAre("finished completed"));
    // The mock never clears its record, so the calls of the activation are counted here and cut
    // off below.
    const auto before = mock->calls().size();
    EXPECT_THAT(run(backend(), RequestKind::deactivation), ElementsAre("finished completed"));
    auto calls = mock->calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    // The reverse of the activation: the service is stopped before its socket, then both are
    // disabled, and a Reload at the end makes the manager forget the removed files. Subscribe
    // appears again, so the backend subscribes for this request too.
    EXPECT_THAT(calls, ElementsAre("Subscribe", "StopUnit " + serviceUnit + " replace",
                                   "StopUnit " + socketUnit + " replace",
                                   "DisableUnitFiles " + socketUnit + "," + serviceUnit + " False", "Reload"));
    EXPECT_THAT(folders.entries(), IsEmpty());
    // The same backend has to notice that the copy is gone and report an empty list again.
    EXPECT_THAT(run(backend(), RequestKind::properties), ElementsAre("found", "finished completed"));
    // Removing what is not installed is no error.
    EXPECT_THAT(run(backend(), RequestKind::deactivation), ElementsAre("finished completed"));
}

TEST_F(SystemdBackend, AStopThatNeverEndsFailsTheRemovalAndKeepsTheCopyInstalled) {
    ASSERT_THAT(run(backend(), RequestKind::activation), ElementsAre("finished completed"));
    // Comes after the activation, whose own service job would otherwise never be reported as done.
    mock->holdJobs(serviceUnit);
    // The stop job never ends, so this timeout decides how long the request takes. It has to leave
    // room for the properties request made in the meantime.
    auto slow = backendFor(folders.layout, 3s);
    auto log = std::make_shared<AnswerLog>();
    // Submitted directly, because run() would block until the end and the test has to look at the
    // state while the stop is still pending.
    slow->submit(RequestKind::deactivation, extensionId, [](std::function<void()> job) { job(); }, log);
    // While the stop runs, a check (on a backend of its own) sees the copy as uninstalling.
    ASSERT_TRUE(eventually([&] { return fs::exists(folders.installedCopy() / "uninstalling"); }));
    // Depends on the marker file that was just seen: the second backend learns of the removal from
    // the disk, as it shares no object with the first.
    EXPECT_THAT(run(backend(), RequestKind::properties),
                ElementsAre("found " + embeddedVersion() + " enabled uninstalling", "finished completed"));
    EXPECT_THAT(log->waitForEnd(), ElementsAre("failed: the camera extension did not stop in time"));
    // After the failure the marker is gone again and the units are still enabled, so the copy is
    // reported as before the request.
    EXPECT_THAT(run(backend(), RequestKind::properties),
                ElementsAre("found " + embeddedVersion() + " enabled", "finished completed"));
}

TEST_F(SystemdBackend, GoingAwayDoesNotWaitOutAJobThatNeverEnds) {
    mock->holdJobs(serviceUnit);
    // The job timeout is ten times the limit checked below, so merely sitting out the timeout
    // would fail the test.
    auto patient = backendFor(folders.layout, 600s);
    auto log = std::make_shared<AnswerLog>();
    patient->submit(RequestKind::activation, extensionId, [](std::function<void()> job) { job(); }, log);
    // Waits until the restart is the latest recorded call, so that the backend is destroyed while
    // its job is outstanding and not at an earlier step. rfind with position 0 is a test for the
    // prefix.
    ASSERT_TRUE(eventually([&] { return !mock->calls().empty() && mock->calls().back().rfind("RestartUnit", 0) == 0; },
                           30s));
    const auto start = std::chrono::steady_clock::now();
    // Destroying the backend has to break off the wait for the job.
    patient.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // Installed and enabled, it starts at the next login.
    EXPECT_THAT(log->waitForEnd(0ms), ElementsAre("finished after reboot"));
}

TEST_F(SystemdBackend, ManagerErrorsBecomeTheFailureText) {
    // A row makes one thing go wrong, either a method that returns an error or a job that was
    // accepted and then ended badly. The empty string in the other field switches that kind of
    // failure off.
    struct Row {
        const char* what;
        RequestKind kind;
        std::string method;  // answers with an error; empty: none
        std::string failedJobUnit;
        std::string end;
    };
    const Row rows[] = {
        {"Reload refused", RequestKind::activation, "Reload", "",
         "failed: Reload failed: Access denied by the mock"},
        {"enabling refused", RequestKind::activation, "EnableUnitFiles", "",
         "failed: EnableUnitFiles failed: Access denied by the mock"},
        {"socket start refused", RequestKind::activation, "StartUnit", "",
         "failed: StartUnit failed: Access denied by the mock"},
        {"service job failed", RequestKind::activation, "", serviceUnit,
         "failed: orvanecam-extension.service failed to start: failed"},
        {"stop refused", RequestKind::deactivation, "StopUnit", "", "failed: StopUnit failed: Access denied by the mock"},
        {"unit state refused", RequestKind::properties, "GetUnitFileState", "",
         "failed: GetUnitFileState failed: Access denied by the mock"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A row gets its own folders, bus and mock, because the failure set in a mock and the
        // files of an earlier row would otherwise change the next result.
        UserFolders user;
        PrivateSessionBus rowBus;
        ASSERT_TRUE(rowBus.isUp()) << rowBus.transcript();
        SystemdMock rowMock(rowBus.address(), user.layout.unitFolder());
        ASSERT_TRUE(rowMock.isUp()) << rowMock.transcript();
        auto rowBackend = std::make_unique<sysext::SystemdUserBackend>(
            user.layout, sysext::SystemdUserBackend::busAt(rowBus.address()));
        // Removal and properties need an installed copy to work on. It is installed before the
        // failure is set, so the row's error hits the request under test and not this preparation.
        if (row.kind != RequestKind::activation) {
            ASSERT_THAT(run(*rowBackend, RequestKind::activation), ElementsAre("finished completed"));
        }
        if (!row.method.empty()) {
            rowMock.failMethod(row.method, "org.freedesktop.DBus.Error.AccessDenied", "Access denied by the mock");
        }
        // Here the call itself succeeds and the job result carries the failure, so the text names
        // the unit instead of the method.
        if (!row.failedJobUnit.empty()) rowMock.setJobResult(row.failedJobUnit, "failed");
        EXPECT_THAT(run(*rowBackend, row.kind), ElementsAre(row.end));
        if (row.kind == RequestKind::deactivation) {
            // A failed removal leaves the copy installed and not marked as going.
            EXPECT_TRUE(fs::exists(user.installedCopy() / "Info"));
            EXPECT_FALSE(fs::exists(user.installedCopy() / "uninstalling"));
        }
    }
}

TEST_F(SystemdBackend, AReadOnlyConfigFolderFailsWithoutAHalfWrittenUnit) {
    // As root, permission bits do not stop writes: the child mounts the folder
    // read-only in a mount namespace of its own instead.
    const auto config = folders.layout.configHome;
    // The read-only mount is visible in the child alone, so the backend has to run there. Test
    // macros in the child would not reach the parent's results, so its answers come back through
    // this pipe as text.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string line;
        bool ready = false;
        if (::geteuid() != 0) {
            ready = ::chmod(config.c_str(), 0555) == 0;
        } else {
            // The steps depend on each other. Making the mounts private first keeps the later ones
            // from spreading to the parent's namespace. Binding the folder onto itself turns it
            // into a mount point, and the remount can then make that single mount read-only.
            ready = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount(config.c_str(), config.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, config.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        }
        // The "skip: " prefix tells the parent that the folder could not be prepared, as opposed
        // to an answer from the backend.
        if (!ready) {
            line = "skip: cannot make the folder read-only here";
        } else {
            sysext::SystemdUserBackend child(folders.layout, sysext::SystemdUserBackend::busAt(bus.address()));
            // Ends each answer with a newline, so that the parent's comparison also notices an
            // additional line.
            for (const auto& answer : run(child, RequestKind::activation)) line += answer + "\n";
        }
        // The child then leaves by _exit, which keeps it from going on with the test or running
        // the fixture's destructors, and with them stopping the processes the parent still uses.
        [[maybe_unused]] auto written = ::write(pipeFds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answers;
    char buffer[512];
    // Reads until the child has exited and its end is closed; the parent closed its own write end
    // before, or this loop would never see the end. Reading comes before waitpid so that the child
    // cannot get stuck on a full pipe.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answers.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(config.c_str(), 0755);
    // Skipping is done here because it has to happen in the process that reports the test. The 6
    // is the length of "skip: ".
    if (answers.rfind("skip: ", 0) == 0) GTEST_SKIP() << answers.substr(6);
    EXPECT_EQ(answers, "failed: could not create " + folders.layout.unitFolder().string() + ": Read-only file system\n");
    // rfind gives 0 for an entry that starts with "config/", so any file or link there fails.
    // Entries under data/ are not judged.
    for (const auto& entry : folders.entries()) EXPECT_NE(entry.rfind("config/", 0), 0u) << entry;
    // Not even Subscribe was recorded: the request failed on the folder before it turned to the
    // manager.
    EXPECT_THAT(mock->calls(), IsEmpty());
}

TEST(SystemdBackendWithoutManager, UnitsAreLinkedDirectlyAndStartAtTheNextLogin) {
    PrivateSessionBus emptyBus;  // a bus on which nobody owns systemd's name
    ASSERT_TRUE(emptyBus.isUp()) << emptyBus.transcript();
    struct Row {
        const char* what;
        sysext::SystemdUserBackend::BusOpener openBus;
    };
    // Two ways of having no manager: the bus cannot be opened at all, or it opens but nobody
    // answers to systemd's name. Both have to end alike, with the links written by the backend
    // itself.
    const Row rows[] = {
        {"no user bus", [](sd_bus**) { return -ENOENT; }},
        {"no manager on the bus", sysext::SystemdUserBackend::busAt(emptyBus.address())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UserFolders user;
        sysext::SystemdUserBackend backend(user.layout, row.openBus);
        EXPECT_THAT(run(backend, RequestKind::activation), ElementsAre("finished after reboot"));
        const auto wants = user.layout.unitFolder() / "default.target.wants" / serviceUnit;
        // Fatal on failure, because read_symlink throws when the path is not a link.
        ASSERT_TRUE(fs::is_symlink(wants));
        // The link is relative: "../orvanecam-extension.service" read from default.target.wants
        // leads back to the unit folder, wherever that folder lies.
        EXPECT_EQ(fs::read_symlink(wants), fs::path("..") / serviceUnit);
        // exists() follows the link, so this also shows that its target is there.
        EXPECT_TRUE(fs::exists(user.layout.unitFolder() / "sockets.target.wants" / socketUnit));
        // Without a manager to ask, the enabled state has to come from the files on disk.
        EXPECT_THAT(run(backend, RequestKind::properties),
                    ElementsAre("found " + embeddedVersion() + " enabled", "finished completed"));
        EXPECT_THAT(run(backend, RequestKind::deactivation), ElementsAre("finished completed"));
        EXPECT_THAT(user.entries(), IsEmpty());
    }
}

TEST(SystemdBackendWithoutManager, BadRequestsFailWithAClearText) {
    UserFolders user;
    // An existing folder without a bundle in it, so the failure is about the bundle and not about
    // the folder.
    TempDir empty;
    auto missing = user.layout;
    missing.embeddedExtensions = empty.path();
    sysext::SystemdUserBackend noEmbedded(missing, [](sd_bus**) { return -ENOENT; });
    EXPECT_THAT(run(noEmbedded, RequestKind::activation),
                ElementsAre("failed: the extension inside the app is missing or has no readable Info: " +
                            (empty.path() / (std::string(extensionId) + ".systemextension")).string()));
    sysext::SystemdUserBackend backend(user.layout, [](sd_bus**) { return -ENOENT; });
    // The identifier becomes part of a path, as in installedCopy(), so "../../evil" or "a/b" would
    // lead out of the extensions folder, and an empty one would name that folder itself. Each is
    // tried with the three request kinds, twelve requests in all, since they have to refuse it
    // alike.
    for (const char* identifier : {"../../evil", "", ".hidden", "a/b"}) {
        for (auto kind : {RequestKind::activation, RequestKind::deactivation, RequestKind::properties}) {
            EXPECT_THAT(run(backend, kind, ReplacementAction::replace, identifier),
                        ElementsAre("failed: \"" + std::string(identifier) + "\" is not an extension identifier"));
        }
    }
    // Covers the activation without an embedded bundle too, because both backends share these
    // folders.
    EXPECT_THAT(user.entries(), IsEmpty());
}

}  // namespace
}  // namespace orvane::sysexttest

namespace orvane::sysexttest {
namespace {

// systemd reads the units as the backend writes them, with ExecStart naming the
// installed executable even when the user's data folder has a space and what
// would otherwise be a specifier ("%h", the home folder).
TEST(SystemdBackendUnits, WrittenUnitsVerifyUnderSystemdAnalyze) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    // The space tests the quoting and the "%h" tests the escaping, since systemd would otherwise
    // put the home folder in its place.
    UserFolders user(ORVANE_EMBEDDED_EXTENSIONS, "my data %h");
    // No manager is needed, as systemd-analyze reads the unit files straight from the folder. The
    // activation therefore ends with "after reboot".
    sysext::SystemdUserBackend backend(user.layout, [](sd_bus**) { return -ENOENT; });
    ASSERT_THAT(run(backend, RequestKind::activation), ElementsAre("finished after reboot"));
    const auto runtime = user.dir.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto units = user.layout.unitFolder();
    // The first argument after the script becomes $0, here the unit folder to change to, and the
    // remaining two arrive as "$@". Passing them as arguments spares the script from quoting a
    // path with a space.
    ChildProcess verify({"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/systemd-analyze --user --man=no verify \"$@\"",
                         units.string(), (units / socketUnit).string(), (units / serviceUnit).string()},
                        {{"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_EQ(verify.wait(60s), 0) << verify.transcript();
    // systemd-analyze can print a warning and still exit with 0, so the output has to be empty as
    // well.
    EXPECT_THAT(verify.out(), IsEmpty()) << verify.transcript();
    EXPECT_THAT(verify.err(), IsEmpty()) << verify.transcript();
    // In the unit the folder reads "my data %%h", because systemd turns "%%" back into a single
    // "%".
    EXPECT_NE(readFile(units / serviceUnit).find("ExecStart=\"" + user.dir.path().string() + "/my data %%h/"),
              std::string::npos);
    // On disk the folder keeps its single "%": the doubling belongs to the unit text alone, and
    // the executable has to be at the plain path.
    const auto executable = user.installedCopy() / "bin/orvanecam-extension";
    EXPECT_EQ(::access(executable.c_str(), X_OK), 0);
}

}  // namespace
}  // namespace orvane::sysexttest

/*
 * Runs the helper processes and records the answers that the backend tests compare. A
 * PrivateSessionBus comes first, and a SystemdMock then joins it by address; both constructors
 * wait until the process can be used and leave the result in isUp(), which a test has to check.
 * The mock is steered and read through short D-Bus connections of its own, apart from the
 * backend's. Requests go through run(), which blocks on an AnswerLog until the backend reports an
 * end or the time is up.
 */
#include "sysext_test_support.hpp"

#include "platform/sysext/extension_bundle.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace orvane::sysexttest {

PrivateSessionBus::PrivateSessionBus() {
    const auto config = dir_.path() / "bus.conf";
    const auto socket = dir_.path() / "bus";
    // The same configuration the test services use: this socket only, no service folders.
    ChildProcess writer({"/bin/bash", "-c", "source \"$0\" && write_bus_config \"$1\" \"$2\" session",
                         std::string(ORVANE_SOURCE_DIR) + "/scripts/lib/private-services.sh", config.string(),
                         socket.string()},
                        {});
    // A timeout gives no status, which also differs from 0. Returning here leaves daemon_ null and
    // up_ false; transcript() allows for the null.
    if (writer.wait(10s) != 0) {
        ADD_FAILURE() << "could not write the bus configuration\n" << writer.transcript();
        return;
    }
    // With --nofork the daemon stays the very process that ChildProcess started, so waiting for it
    // and stopping it by pid reach the daemon itself.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"},
        std::map<std::string, std::string>{});
    // The wait ends when the socket appears or the daemon exits. The second wait(0ms) tells the
    // two apart, and also rejects a daemon that made its socket and then exited.
    up_ = eventually([&] { return fs::exists(socket) || daemon_->wait(0ms); }, 10s) && !daemon_->wait(0ms);
}

SystemdMock::SystemdMock(const std::string& busAddress, const fs::path& unitDir) : address_(busAddress) {
    const std::string parameters = "{\"unit_dir\": \"" + unitDir.string() + "\"}";
    mock_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", ORVANE_SYSTEMD_MOCK,
                                 "-p", parameters},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress}},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS", "PYTHONPATH", "PYTHONHOME"});
    up_ = eventually(
        [&] {
            // An exited mock ends the polling early; the check after the loop then turns this into
            // up_ = false.
            if (mock_->wait(0ms)) return true;
            sd_bus* bus = nullptr;
            if (sysext::SystemdUserBackend::busAt(address_)(&bus) < 0) return false;
            // GetNameOwner returns an error as long as nobody owns the name, so a result of 0 or
            // more means that the mock has registered itself and can take calls.
            const int has = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetNameOwner", nullptr, nullptr, "s",
                                               "org.freedesktop.systemd1");
            sd_bus_flush_close_unref(bus);
            return has >= 0;
        },
        20s) &&
          !mock_->wait(0ms);
}

// Returns the calls the mock has recorded so far, oldest first, without clearing them. Tests that
// want the calls of one request remember the size beforehand. An empty result can also mean that
// the bus could not be opened.
std::vector<std::string> SystemdMock::calls() {
    sd_bus* bus = nullptr;
    std::vector<std::string> out;
    if (sysext::SystemdUserBackend::busAt(address_)(&bus) < 0) return out;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.DBus.Mock",
                           "RecordedCalls", &error, &reply, "") >= 0) {
        char** lines = nullptr;
        // sd_bus_message_read_strv hands over a null-terminated array in which the strings and the
        // array itself are allocated separately, so both are freed here. For an empty list the
        // pointer may stay null.
        if (sd_bus_message_read_strv(reply, &lines) >= 0 && lines) {
            for (char** line = lines; *line; ++line) {
                out.emplace_back(*line);
                free(*line);
            }
            free(lines);
        }
    } else {
        ADD_FAILURE() << "the mock does not answer: " << (error.message ? error.message : "");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
}

// Sends one character of types per argument: "ss" with {unit, result} appends two strings. The
// values are passed as C strings, so types may hold string-like codes only, and fewer arguments
// than codes makes at() throw. ASSERT_GE can be used because the method returns void.
void SystemdMock::callMock(const char* method, const char* types, const std::vector<std::string>& arguments) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sysext::SystemdUserBackend::busAt(address_)(&bus), 0);
    sd_bus_message* call = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus, &call, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                             "org.freedesktop.DBus.Mock", method),
              0);
    for (std::size_t i = 0; types[i]; ++i) ASSERT_GE(sd_bus_message_append_basic(call, types[i], arguments.at(i).c_str()), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A timeout of 0 selects the default of sd-bus. The error has no message unless one was filled
    // in, hence the fallback to an empty text.
    EXPECT_GE(sd_bus_call(bus, call, 0, &error, nullptr), 0) << method << ": " << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
}

void SystemdMock::failMethod(const std::string& method, const std::string& errorName, const std::string& message) {
    callMock("FailMethod", "sss", {method, errorName, message});
}

void SystemdMock::setJobResult(const std::string& unit, const std::string& result) {
    callMock("SetJobResult", "ss", {unit, result});
}

void SystemdMock::holdJobs(const std::string& unit) { callMock("HoldJobs", "s", {unit}); }

// Creates the two root folders, since entries() walks both and the iterator throws on a missing
// one. The unit folder below config is left for the backend or the test to create.
UserFolders::UserFolders(fs::path embeddedExtensions, std::string dataName) {
    layout.embeddedExtensions = std::move(embeddedExtensions);
    layout.dataHome = dir.path() / dataName;
    layout.configHome = dir.path() / "config";
    fs::create_directories(layout.dataHome);
    fs::create_directories(layout.configHome);
}

std::vector<std::string> UserFolders::entries() const {
    std::vector<std::string> out;
    for (const auto& root : {layout.dataHome, layout.configHome}) {
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            // is_directory() follows links, so a link to a folder needs the second condition to be
            // listed. Folders themselves are left out: an empty result means no files or links,
            // though empty folders may remain.
            if (!it->is_directory() || it->is_symlink()) out.push_back(it->path().lexically_relative(dir.path()).string());
        }
    }
    // Directory iteration has no fixed order, and the tests compare the list element by element.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {
std::string describe(const sysext::ExtensionProperties& p) {
    return sysext::versionText(p.bundleShortVersion, p.bundleVersion);
}
}  // namespace

// Gives the answer chosen at construction. The question is recorded as a line but does not end the
// request, so waitForEnd() keeps waiting for the outcome.
sysext::ReplacementAction AnswerLog::actionForReplacingExtension(const sysext::RequestRef&,
                                                                 const sysext::ExtensionProperties& existing,
                                                                 const sysext::ExtensionProperties& replacement) {
    add("replace? " + describe(existing) + " → " + describe(replacement));
    return replacement_;
}

void AnswerLog::requestNeedsUserApproval(const sysext::RequestRef&) { add("needs approval"); }

void AnswerLog::requestFoundProperties(const sysext::RequestRef&, const std::vector<sysext::ExtensionProperties>& found) {
    // With nothing installed the line stays a bare "found"; an enabled 1.3 build 9 gives "found
    // 1.3 (9) enabled".
    std::string line = "found";
    for (const auto& p : found) {
        line += " " + describe(p) + (p.isEnabled ? " enabled" : " disabled");
        if (p.isUninstalling) line += " uninstalling";
        if (p.isAwaitingUserApproval) line += " awaiting approval";
    }
    add(line);
}

void AnswerLog::requestDidFinish(const sysext::RequestRef&, sysext::RequestResult result) {
    add(result == sysext::RequestResult::completed ? "finished completed" : "finished after reboot", true);
}

void AnswerLog::requestDidFail(const sysext::RequestRef&, const std::string& description) {
    add("failed: " + description, true);
}

void AnswerLog::add(std::string line, bool end) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        // Once set, the flag stays set, so a later line without end cannot make a finished request
        // look open again.
        ended_ = ended_ || end;
    }
    changed_.notify_all();
}

std::vector<std::string> AnswerLog::waitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns at once if the end came before the call. After a timeout the lines so far are
    // returned, so a stuck request shows up as a missing last line in the comparison.
    changed_.wait_for(lock, timeout, [&] { return ended_; });
    return lines_;
}

std::vector<std::string> run(sysext::SystemExtensionRequests& backend, sysext::RequestKind kind,
                             sysext::ReplacementAction replacement, const std::string& identifier) {
    auto log = std::make_shared<AnswerLog>(replacement);
    // The executor runs each job right where the backend hands it over, so no event loop is
    // needed. This thread is blocked below, which is why AnswerLog guards its lines with a mutex.
    backend.submit(kind, identifier, [](std::function<void()> job) { job(); }, log);
    return log->waitForEnd();
}

// A file that cannot be opened reads as an empty text, so two missing files would compare equal.
// Tests that depend on a file being there check that separately.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orvane::sysexttest

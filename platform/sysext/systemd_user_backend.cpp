/*
 * Carries out activation, deactivation and properties requests for an extension that runs under
 * the user's systemd manager. Submitting a request posts a job to a serial queue, and the job
 * changes files first, then talks to systemd over a D-Bus connection opened for that one request.
 * Helpers throw on failure, and the job's outermost catch turns the exception text into the
 * delegate's failure answer. An unreachable manager is not a failure: the job then works on unit
 * files and links alone. The worker's layout, bus opener, timeout and stop flag are shared by its
 * jobs and must outlive them.
 */
#include "platform/sysext/systemd_user_backend.hpp"

#include "platform/dispatch/serial_queue.hpp"
#include "platform/sysext/extension_bundle.hpp"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace orvane::platform::sysext {

namespace {

constexpr const char* systemdName = "org.freedesktop.systemd1";
constexpr const char* systemdPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";

// Ends a request with this readable text as its failure.
class RequestFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user manager is not there to ask: no user bus, or nobody owns systemd's name on it.
class ManagerUnreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Accepts both conventions used here: positive errno values from system calls and the negative
// ones sd-bus returns, so 2 and -2 give the same text.
std::string errnoText(int error) { return std::strerror(error < 0 ? -error : error); }

// The verb phrase is spliced into the sentence the delegate receives: "create" with /a/b reads
// "could not create /a/b: " followed by the system's reason.
[[noreturn]] void failFile(const char* what, const fs::path& path, const std::error_code& error) {
    throw RequestFailure(std::string("could not ") + what + " " + path.string() + ": " + error.message());
}

// An empty or relative value counts as unset. With HOME=/home/u and no usable variable,
// ".local/share" gives /home/u/.local/share; without HOME the fallback hangs off the root folder.
fs::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
    if (const char* value = std::getenv(variable); value && *value && fs::path(value).is_absolute()) {
        return value;
    }
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / fallbackUnderHome;
}

// A name in folder that nobody uses yet, for staging and for moving aside.
fs::path freshName(const fs::path& folder, const std::string& stem) {
    // One generator per thread, so concurrent callers need no lock around its state.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (;;) {
        std::ostringstream name;
        // The leading dot keeps these names apart from installed copies, because isValidIdentifier
        // refuses identifiers that begin with one.
        name << '.' << stem << '.' << std::hex << random();
        auto candidate = folder / name.str();
        std::error_code error;
        // The name is only checked, not reserved. A lookup error also counts as unused, and then
        // the caller's own create or rename reports the problem.
        if (!fs::exists(candidate, error)) return candidate;
    }
}

// Creates a new file and returns only once its contents have been synced. O_EXCL makes an existing
// path an error rather than overwriting it, so callers pass a fresh name or remove the old file
// first.
void writeFileDurably(const fs::path& path, const std::string& contents, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) failFile("create", path, std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so the loop resumes at the offset reached. Of 10
    // bytes with 4 taken, the next call offers the remaining 6. Empty contents skip the loop and
    // leave an empty file.
    while (written < contents.size()) {
        const auto n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The error is captured before close and unlink, either of which may overwrite errno.
            // A write that returns 0 sets no errno, so EIO stands in for it and the loop cannot
            // spin.
            const std::error_code error(n < 0 ? errno : EIO, std::generic_category());
            ::close(fd);
            ::unlink(path.c_str());
            failFile("write", path, error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::error_code error(errno, std::generic_category());
        ::unlink(path.c_str());
        failFile("write", path, error);
    }
}

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream does not promise to set errno, so a zero there is reported as a missing file
    // instead of as success.
    if (!in) failFile("read", path, std::error_code(errno ? errno : ENOENT, std::generic_category()));
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The installed executable as one ExecStart word: quoted, with the characters
// that systemd would read as escapes or specifiers escaped, whatever the user's
// home folder is called.
std::string execStartWord(const fs::path& executable) {
    const auto text = executable.string();
    std::string word = "\"";
    for (const char c : text) {
        // A line break would end the ExecStart line inside the unit file, and quoting cannot
        // prevent that, so the request fails instead.
        if (c == '\n' || c == '\r' || c == '\0') {
            throw RequestFailure("the install folder " + text + " has a line break in its name");
        }
        // Quotes and backslashes get a backslash, and a percent sign is doubled. A path
        // /home/a"b%c therefore becomes "/home/a\"b%%c" including the outer quotes.
        if (c == '"' || c == '\\') word += '\\';
        if (c == '%') word += '%';
        word += c;
    }
    word += '"';
    return word;
}

// The placeholder stands for the executable on the unit's own lines; comments keep it.
std::string substitutePlaceholder(const std::string& unit, const std::string& value) {
    std::string out;
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(" \t");
        // Leading blanks are skipped before looking for the comment sign. An empty line has no
        // first character and takes the ordinary path, where nothing is found to replace.
        const bool comment = first != std::string::npos && (line[first] == '#' || line[first] == ';');
        if (!comment) {
            // The search resumes behind the inserted value, so a value that itself contained the
            // placeholder would not be expanded again without end.
            for (auto at = line.find(executablePlaceholder); at != std::string::npos;
                 at = line.find(executablePlaceholder, at + value.size())) {
                line.replace(at, executablePlaceholder.size(), value);
            }
        }
        out += line;
        // getline reaches the end of input only on a last line without a newline, so the output
        // ends with a newline exactly when the template does.
        if (!lines.eof()) out += '\n';
    }
    return out;
}

// Order and length matter: enableUnitFiles and disableUnitFiles pass elements 0 and 1 with a fixed
// count of 2, so another unit needs changes there and in wantedBy.
const std::vector<std::string>& extensionUnits() {
    static const std::vector<std::string> units{std::string(extensionSocketUnit), std::string(extensionServiceUnit)};
    return units;
}

// Where each unit's [Install] WantedBy= puts its link.
const std::map<std::string, std::string>& wantedBy() {
    // These targets must agree with the unit templates. wantsLink looks units up with at(), which
    // throws for a unit that has no entry here.
    static const std::map<std::string, std::string> targets{
        {std::string(extensionSocketUnit), "sockets.target"},
        {std::string(extensionServiceUnit), "default.target"}};
    return targets;
}

// Keys absent from the Info leave their fields at the defaults. The enabled and uninstalling
// states are not in the Info; properties() adds them afterwards.
ExtensionProperties propertiesFromInfo(const std::map<std::string, std::string>& info) {
    ExtensionProperties properties;
    if (auto it = info.find(std::string(bundleShortVersionKey)); it != info.end()) properties.bundleShortVersion = it->second;
    if (auto it = info.find(std::string(bundleVersionKey)); it != info.end()) properties.bundleVersion = it->second;
    return properties;
}

// Reverse-DNS names only: the identifier names a folder, so nothing that could
// climb out of it or hide it.
bool isValidIdentifier(const std::string& identifier) {
    // Refusing a leading dot also rules out "." and ".." as whole names, and hidden folders.
    if (identifier.empty() || identifier.size() > 255 || identifier.front() == '.') return false;
    for (const char c : identifier) {
        // Explicit ranges keep the test independent of the locale. The slash is not among them, so
        // an accepted identifier is always a single path component: "com.example.cam" passes,
        // "com/example" does not.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain) return false;
    }
    return identifier.find("..") == std::string::npos;
}

// Flushing first sends messages that are still queued before the connection closes and the
// reference is dropped.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

// Strings read from a message point into it, so the owner must stay alive until they have been
// copied.
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// A D-Bus error that means nobody answers for systemd on this bus.
bool meansUnreachable(const sd_bus_error& error) {
    return sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
           sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner");
}

// One connection to the user's systemd manager, for one request, on the worker.
class SystemdManager {
public:
    // Opens the bus and installs the JobRemoved match before any job can be queued, so even a job
    // that ends at once is recorded. The match holds a pointer to this object, which therefore
    // must stay at one address.
    SystemdManager(const SystemdUserBackend::BusOpener& openBus, std::chrono::milliseconds jobTimeout,
                   const std::atomic<bool>& stopping)
        : jobTimeout_(jobTimeout), stopping_(stopping) {
        sd_bus* raw = nullptr;
        const int r = openBus ? openBus(&raw) : sd_bus_open_user(&raw);
        if (r < 0 || !raw) throw ManagerUnreachable("no user bus: " + errnoText(r));
        // Ownership passes to the member before anything else can throw; if the constructor fails
        // later, the member's destructor still closes the connection.
        bus_.reset(raw);
        // sd-bus counts in microseconds, so 25 seconds becomes 25000000. This bounds each method
        // call's wait for its reply; waiting for jobs is bounded separately by jobTimeout_.
        sd_bus_set_method_call_timeout(bus_.get(), std::chrono::microseconds(std::chrono::seconds(25)).count());
        sd_bus_slot* slot = nullptr;
        const int m = sd_bus_match_signal(bus_.get(), &slot, systemdName, systemdPath, managerInterface, "JobRemoved",
                                          &SystemdManager::onJobRemoved, this);
        if (m < 0) throw ManagerUnreachable("cannot watch systemd's jobs: " + errnoText(m));
        jobRemovedSlot_.reset(slot);
    }

    // The first call of a request: tells whether the manager is there at all.
    void subscribe() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus_.get(), systemdName, systemdPath, managerInterface, "Subscribe", &error,
                                         nullptr, "");
        if (r < 0) {
            // The two unreachable names, or a failure without any D-Bus error, make connect()
            // return null. Any other named error is tolerated and the request goes on.
            const bool unreachable = meansUnreachable(error) || !sd_bus_error_is_set(&error);
            // The text is copied out before the error is freed, since its name and message belong
            // to the error.
            const std::string text = describe("Subscribe", error, r);
            sd_bus_error_free(&error);
            if (unreachable) throw ManagerUnreachable(text);
            // An older manager may refuse a second subscription; the jobs' signals still reach their caller.
        }
    }

    void reload() { call("Reload", "").reset(); }

    // "asbb" is an array of strings, preceded by its count, then two booleans passed as ints:
    // runtime 0 makes the enablement persistent, and force 1 replaces conflicting links that
    // already exist.
    void enableUnitFiles(const std::vector<std::string>& units) {
        call("EnableUnitFiles", "asbb", 2, units[0].c_str(), units[1].c_str(), 0, 1).reset();
    }

    // The one boolean is the runtime flag; 0 addresses the persistent links that enableUnitFiles
    // makes.
    void disableUnitFiles(const std::vector<std::string>& units) {
        call("DisableUnitFiles", "asb", 2, units[0].c_str(), units[1].c_str(), 0).reset();
    }

    // Queues a start, restart or stop job and returns its object path.
    std::string queueJob(const char* method, const std::string& unit) {
        // Mode "replace" lets this job supersede a conflicting one already queued for the unit.
        auto reply = call(method, "ss", unit.c_str(), "replace");
        const char* job = nullptr;
        if (const int r = sd_bus_message_read(reply.get(), "o", &job); r < 0) {
            throw RequestFailure(std::string(method) + " answered without a job: " + errnoText(r));
        }
        // The path still points into the reply, so both the map key and the returned string copy
        // it before the reply is released. The unit is kept so waitForJobs can name it in a
        // failure.
        jobUnits_[job] = unit;
        return job;
    }

    // A stop for a unit that systemd has not loaded is no work.
    void stopIfLoaded(const std::string& unit, std::vector<std::string>& jobs) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_.get(), systemdName, systemdPath, managerInterface, "StopUnit", &error,
                                         &reply, "ss", unit.c_str(), "replace");
        MessagePtr owned(reply);
        if (r < 0) {
            const bool notLoaded = sd_bus_error_has_name(&error, "org.freedesktop.systemd1.NoSuchUnit");
            const std::string text = describe("StopUnit", error, r);
            sd_bus_error_free(&error);
            if (notLoaded) return;
            throw RequestFailure(text);
        }
        const char* job = nullptr;
        if (sd_bus_message_read(reply, "o", &job) < 0) throw RequestFailure("StopUnit answered without a job");
        jobUnits_[job] = unit;
        jobs.emplace_back(job);
    }

    // "enabled", "disabled", … for an installed unit file; empty when systemd has none.
    std::string unitFileState(const std::string& unit) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_.get(), systemdName, systemdPath, managerInterface, "GetUnitFileState",
                                         &error, &reply, "s", unit.c_str());
        MessagePtr owned(reply);
        if (r < 0) {
            const bool missing = sd_bus_error_has_name(&error, "org.freedesktop.systemd1.NoSuchUnit") ||
                                 sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.FileNotFound");
            const bool unreachable = meansUnreachable(error);
            const std::string text = describe("GetUnitFileState", error, r);
            sd_bus_error_free(&error);
            if (missing) return {};
            if (unreachable) throw ManagerUnreachable(text);
            throw RequestFailure(text);
        }
        const char* state = nullptr;
        if (sd_bus_message_read(reply, "s", &state) < 0) throw RequestFailure("GetUnitFileState answered nothing");
        return state;
    }

    // timedOut also covers the backend being destroyed while the wait is still running.
    enum class JobsOutcome { done, timedOut };

    // Waits until systemd has removed every job; a job that ended in anything but
    // "done" fails the request, naming its unit and its result.
    JobsOutcome waitForJobs(const std::vector<std::string>& jobs, const char* verb) {
        const auto deadline = std::chrono::steady_clock::now() + jobTimeout_;
        for (;;) {
            bool all = true;
            for (const auto& job : jobs) {
                // A job may have finished while an earlier method call was waiting for its reply.
                // Its signal stays queued on the connection until sd_bus_process delivers it to
                // onJobRemoved.
                const auto found = removed_.find(job);
                if (found == removed_.end()) {
                    all = false;
                    continue;
                }
                if (found->second != "done") {
                    throw RequestFailure(jobUnits_[job] + " failed to " + verb + ": " + found->second);
                }
            }
            if (all) return JobsOutcome::done;
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) throw RequestFailure("lost the connection to systemd: " + errnoText(r));
            // Something was handled, perhaps the awaited signal, so the results are checked again
            // before the deadline or any sleep.
            if (r > 0) continue;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || stopping_) return JobsOutcome::timedOut;
            // In slices, so a backend going away does not wait for the whole deadline.
            const auto left = std::min(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now),
                                       std::chrono::microseconds(std::chrono::milliseconds(100)));
            // A signal that interrupts the wait is harmless: the loop comes round and computes the
            // remaining time afresh.
            if (const int w = sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count())); w < 0 && w != -EINTR) {
                throw RequestFailure("lost the connection to systemd: " + errnoText(w));
            }
        }
    }

private:
    template <typename... Args>
    MessagePtr call(const char* method, const char* types, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_.get(), systemdName, systemdPath, managerInterface, method, &error,
                                         &reply, types, args...);
        MessagePtr owned(reply);
        if (r < 0) {
            const std::string text = describe(method, error, r);
            sd_bus_error_free(&error);
            throw RequestFailure(text);
        }
        return owned;
    }

    // Prefers the peer's own message, then the error's name, and falls back to the errno text when
    // the error carries neither.
    static std::string describe(const char* method, const sd_bus_error& error, int r) {
        std::string text = std::string(method) + " failed: ";
        if (error.message && *error.message) return text + error.message;
        if (error.name) return text + error.name;
        return text + errnoText(r);
    }

    // Runs inside sd_bus_process, on the thread that waits, so removed_ needs no lock. Jobs queued
    // by others are recorded too, but waitForJobs looks up only its own paths. A signal that does
    // not parse is skipped.
    static int onJobRemoved(sd_bus_message* message, void* self, sd_bus_error*) {
        std::uint32_t id = 0;
        const char* job = nullptr;
        const char* unit = nullptr;
        const char* result = nullptr;
        if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0) {
            static_cast<SystemdManager*>(self)->removed_[job] = result;
        }
        return 0;
    }

    // Members are destroyed in reverse order, so the slot declared below drops its match while
    // this connection still exists.
    BusPtr bus_;
    SlotPtr jobRemovedSlot_;
    std::chrono::milliseconds jobTimeout_;
    // Refers to the worker's flag, which its destructor sets from another thread; hence the
    // atomic.
    const std::atomic<bool>& stopping_;
    std::map<std::string, std::string> removed_;    // job path → result
    std::map<std::string, std::string> jobUnits_;   // job path → unit
};

}  // namespace

SystemdUserLayout SystemdUserLayout::forThisProcess() {
    return {embeddedExtensionsFolder(), xdgFolder("XDG_DATA_HOME", ".local/share"),
            xdgFolder("XDG_CONFIG_HOME", ".config")};
}

fs::path SystemdUserLayout::installedExtensions() const { return dataHome / "orvanecam" / "SystemExtensions"; }

fs::path SystemdUserLayout::unitFolder() const { return configHome / "systemd" / "user"; }

struct SystemdUserBackend::Worker {
    Worker(SystemdUserLayout layout, BusOpener openBus, std::chrono::milliseconds jobTimeout)
        : layout(std::move(layout)), openBus(std::move(openBus)), jobTimeout(jobTimeout) {}
    // The request that runs stops waiting for systemd's jobs; the queue then joins it.
    ~Worker() { stopping = true; }

    // One request from start to its last answer.
    struct Job {
        Worker& worker;
        RequestRef request;
        AnswerQueue answerQueue;
        std::shared_ptr<RequestDelegate> delegate;

        fs::path installed() const { return worker.layout.installedExtensions() / request->identifier(); }
        fs::path unitPath(const std::string& unit) const { return worker.layout.unitFolder() / unit; }

        // Everything a request does happens inside this try, so helpers report trouble by
        // throwing. The identifier is checked before any path is built from it.
        void run() {
            try {
                if (!isValidIdentifier(request->identifier())) {
                    throw RequestFailure("\"" + request->identifier() + "\" is not an extension identifier");
                }
                switch (request->kind()) {
                case RequestKind::activation: finish(activate()); break;
                case RequestKind::deactivation: finish(deactivate()); break;
                case RequestKind::properties: {
                    auto found = properties();
                    // The lambda owns copies of the delegate and request pointers, so both live
                    // until the answer has run. The found properties are handed over before the
                    // finishing answer.
                    answerQueue([d = delegate, r = request, found] { d->requestFoundProperties(r, found); });
                    finish(RequestResult::completed);
                    break;
                }
                }
            } catch (const std::exception& failure) {
                // Ours carry their readable text; the file system's name the path and the reason.
                fail(failure.what());
            }
        }

        void finish(RequestResult result) {
            answerQueue([d = delegate, r = request, result] { d->requestDidFinish(r, result); });
        }
        void fail(std::string text) {
            answerQueue([d = delegate, r = request, text = std::move(text)] { d->requestDidFail(r, text); });
        }

        // The manager, or null when none is reachable. (Not movable: its signal match points at it.)
        std::unique_ptr<SystemdManager> connect() {
            try {
                auto manager = std::make_unique<SystemdManager>(worker.openBus, worker.jobTimeout, worker.stopping);
                manager->subscribe();
                return manager;
            } catch (const ManagerUnreachable&) {
                return nullptr;
            }
        }

        // The order is fixed: check the embedded bundle, ask about replacement, install the copy,
        // write the units, and only then contact systemd. The units are built from templates in
        // the installed copy, so the copy has to stand first.
        RequestResult activate() {
            const auto bundle = worker.layout.embeddedExtensions / (request->identifier() + ".systemextension");
            const auto info = readInfoFile(bundle / infoFileName);
            if (!info || !bundleVersionText(bundle)) {
                throw RequestFailure("the extension inside the app is missing or has no readable Info: " + bundle.string());
            }
            // A bundle without an identifier key is accepted; only one that names a different
            // identifier is refused.
            if (auto id = info->find(std::string(bundleIdentifierKey)); id != info->end() && id->second != request->identifier()) {
                throw RequestFailure("the extension inside the app is " + id->second + ", not " + request->identifier());
            }
            const auto replacement = propertiesFromInfo(*info);
            const auto target = installed();
            if (const auto existingInfo = readInfoFile(target / infoFileName)) {
                const auto existing = propertiesFromInfo(*existingInfo);
                // The delegate is asked only when the version texts differ; reinstalling the same
                // version goes ahead without a question. Unlike the other delegate calls, this one
                // runs directly on the worker, which waits for the decision.
                if (versionText(existing.bundleShortVersion, existing.bundleVersion) !=
                        versionText(replacement.bundleShortVersion, replacement.bundleVersion) &&
                    delegate->actionForReplacingExtension(request, existing, replacement) != ReplacementAction::replace) {
                    throw RequestFailure("replacement cancelled");
                }
            }
            installCopy(bundle, target);
            writeUnits(target / extensionExecutable);

            auto manager = connect();
            if (!manager) {
                linkWantsDirectly();
                return RequestResult::willCompleteAfterReboot;
            }
            // systemd must reread its unit files before it can enable and start what was just
            // written.
            manager->reload();
            manager->enableUnitFiles(extensionUnits());
            // The socket first, so the service inherits it.
            std::vector<std::string> jobs{manager->queueJob("StartUnit", std::string(extensionSocketUnit)),
                                          manager->queueJob("RestartUnit", std::string(extensionServiceUnit))};
            // The units are already enabled at this point, so a slow start is reported as deferred
            // instead of failed.
            if (manager->waitForJobs(jobs, "start") == SystemdManager::JobsOutcome::timedOut) {
                return RequestResult::willCompleteAfterReboot;
            }
            return RequestResult::completed;
        }

        RequestResult deactivate() {
            const auto target = installed();
            std::error_code error;
            const bool present = fs::exists(target, error);
            if (present) {
                // The marker is created exclusively, so one left by an interrupted removal has to
                // go first.
                fs::remove(target / uninstallingMarker, error);
                writeFileDurably(target / uninstallingMarker, "", 0644);
            }
            try {
                if (auto manager = connect()) {
                    std::vector<std::string> jobs;
                    manager->stopIfLoaded(std::string(extensionServiceUnit), jobs);
                    manager->stopIfLoaded(std::string(extensionSocketUnit), jobs);
                    // Files are removed only after both units have stopped. Here a timeout fails
                    // the request, in contrast to activation, and the installed copy stays.
                    if (manager->waitForJobs(jobs, "stop") == SystemdManager::JobsOutcome::timedOut) {
                        throw RequestFailure("the camera extension did not stop in time");
                    }
                    manager->disableUnitFiles(extensionUnits());
                    removeUnitsAndCopy(target);
                    // Reloading after the removal makes systemd forget unit files that are no
                    // longer on disk.
                    manager->reload();
                } else {
                    removeUnitsAndCopy(target);
                }
            } catch (...) {
                // Still installed: the marker must not make it look half gone.
                if (present && fs::exists(target / infoFileName, error)) fs::remove(target / uninstallingMarker, error);
                throw;
            }
            return RequestResult::completed;
        }

        std::vector<ExtensionProperties> properties() {
            const auto target = installed();
            const auto info = readInfoFile(target / infoFileName);
            // No readable Info means nothing is installed. The empty list is still a successful
            // answer.
            if (!info) return {};
            auto entry = propertiesFromInfo(*info);
            std::error_code error;
            entry.isUninstalling = fs::exists(target / uninstallingMarker, error);
            if (auto manager = connect()) {
                // Only the exact state "enabled" counts; "disabled", "static" and the empty state
                // of a missing unit all give false.
                entry.isEnabled = manager->unitFileState(std::string(extensionServiceUnit)) == "enabled";
            } else {
                // Without a manager, the link that linkWantsDirectly or systemd makes is the
                // evidence. The test looks at the link itself and does not need its target to
                // exist.
                entry.isEnabled = fs::is_symlink(wantsLink(std::string(extensionServiceUnit)), error);
            }
            return {entry};
        }

        // Stages a full copy beside the installed one and renames it into place;
        // the old copy is moved aside first and removed only once the new one stands.
        void installCopy(const fs::path& bundle, const fs::path& target) {
            const auto folder = target.parent_path();
            std::error_code error;
            fs::create_directories(folder, error);
            if (error) failFile("create", folder, error);
            // Staging in the target's own parent folder keeps the later renames within one folder,
            // where they need no copying.
            const auto staging = freshName(folder, request->identifier() + ".staging");
            fs::copy(bundle, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
            if (error) {
                std::error_code ignored;
                fs::remove_all(staging, ignored);
                failFile("copy the extension to", staging, error);
            }
            fs::path aside;
            if (fs::exists(target, error)) {
                aside = freshName(folder, request->identifier() + ".old");
                // A folder cannot be renamed over a non-empty one, so the old copy has to leave
                // the name first.
                fs::rename(target, aside, error);
                if (error) {
                    std::error_code ignored;
                    fs::remove_all(staging, ignored);
                    failFile("move aside", target, error);
                }
            }
            fs::rename(staging, target, error);
            if (error) {
                std::error_code ignored;
                // Puts the previous copy back under its name, so a failed update leaves the
                // earlier installation in place where possible.
                if (!aside.empty()) fs::rename(aside, target, ignored);
                fs::remove_all(staging, ignored);
                failFile("install", target, error);
            }
            // The new copy already stands, so trouble in deleting the old one does not fail the
            // request.
            if (!aside.empty()) fs::remove_all(aside, error);
        }

        // Both units from the installed copy's templates, each written to a
        // temporary file first and renamed only when both are complete.
        void writeUnits(const fs::path& executable) {
            const auto folder = worker.layout.unitFolder();
            std::error_code error;
            fs::create_directories(folder, error);
            if (error) failFile("create", folder, error);
            const auto exec = execStartWord(executable);
            std::vector<std::pair<fs::path, fs::path>> written;  // temporary → final
            // Also right after some renames have succeeded: those temporary names no longer exist,
            // and removing a missing file is not an error.
            auto discard = [&written] {
                std::error_code ignored;
                for (const auto& [temporary, final] : written) fs::remove(temporary, ignored);
            };
            try {
                for (const auto& unit : extensionUnits()) {
                    // Two parents up from the executable is the installed folder:
                    // <target>/bin/<executable> leads to <target>, where the templates lie.
                    const auto contents = substitutePlaceholder(readWholeFile(executable.parent_path().parent_path() / unit), exec);
                    const auto temporary = freshName(folder, unit);
                    writeFileDurably(temporary, contents, 0644);
                    written.emplace_back(temporary, folder / unit);
                }
                for (const auto& [temporary, final] : written) {
                    // The rename replaces an existing unit in one step, so a reader finds either
                    // the old file or the new one, not a half-written one.
                    fs::rename(temporary, final, error);
                    if (error) failFile("write", final, error);
                }
            } catch (...) {
                discard();
                throw;
            }
        }

        // The socket unit's link, for instance, lies in sockets.target.wants below the unit folder
        // and bears the unit's own name.
        fs::path wantsLink(const std::string& unit) const {
            return worker.layout.unitFolder() / (wantedBy().at(unit) + ".wants") / unit;
        }

        // What EnableUnitFiles would do, for a manager that reads them at its next start.
        void linkWantsDirectly() {
            for (const auto& unit : extensionUnits()) {
                const auto link = wantsLink(unit);
                std::error_code error;
                fs::create_directories(link.parent_path(), error);
                if (error) failFile("create", link.parent_path(), error);
                // create_symlink refuses an existing name, so an earlier link goes first. A failed
                // removal is not checked here because creating the link then fails and reports it.
                fs::remove(link, error);
                // The relative target is resolved from inside the .wants folder, so ".." leads
                // back to the unit folder where the unit file lies.
                fs::create_symlink(fs::path("..") / unit, link, error);
                if (error) failFile("link", link, error);
            }
        }

        // Missing links, units or folders are no error, so this can finish a removal that was cut
        // short. The copy goes last: if removing a unit fails, its Info is still there and
        // deactivate() clears the marker.
        void removeUnitsAndCopy(const fs::path& target) {
            std::error_code error;
            for (const auto& unit : extensionUnits()) {
                const auto link = wantsLink(unit);
                if (fs::is_symlink(link, error)) {
                    fs::remove(link, error);
                    if (error) failFile("remove", link, error);
                    std::error_code ignored;
                    fs::remove(link.parent_path(), ignored);  // only when empty
                }
                fs::remove(unitPath(unit), error);
                if (error) failFile("remove", unitPath(unit), error);
            }
            fs::remove_all(target, error);
            if (error) failFile("remove", target, error);
        }
    };

    SystemdUserLayout layout;
    BusOpener openBus;
    std::chrono::milliseconds jobTimeout;
    std::atomic<bool> stopping{false};
    // Declared last and so destroyed first, while the layout, bus opener, timeout and stop flag
    // that a running job uses still exist.
    dispatch::SerialQueue queue{"sysext.systemd"};
};

SystemdUserBackend::SystemdUserBackend(SystemdUserLayout layout, BusOpener openBus, std::chrono::milliseconds jobTimeout)
    : worker_(std::make_unique<Worker>(std::move(layout), std::move(openBus), jobTimeout)) {}

SystemdUserBackend::~SystemdUserBackend() = default;

// Returns at once; the work and its answers come later. Even an invalid identifier is reported
// through the delegate, not by this call.
RequestRef SystemdUserBackend::submit(RequestKind kind, const std::string& identifier, AnswerQueue answerQueue,
                                      std::shared_ptr<RequestDelegate> delegate) {
    auto request = std::make_shared<Request>(kind, identifier);
    // The raw worker pointer is enough, because the queue that runs the lambda is itself a member
    // of that worker.
    worker_->queue.post([worker = worker_.get(), request, answerQueue = std::move(answerQueue),
                         delegate = std::move(delegate)] {
        Worker::Job{*worker, request, answerQueue, delegate}.run();
    });
    return request;
}

SystemdUserBackend::BusOpener SystemdUserBackend::busAt(std::string address) {
    // The opener keeps its own copy of the address, so it may be called long after busAt has
    // returned.
    return [address = std::move(address)](sd_bus** out) {
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r < 0) return r;
        // The chain stops at the first failing step with its code in r. Marking the connection as
        // a bus client makes it register with the bus daemon, which calls to systemd's well-known
        // name depend on. On failure the out pointer is left untouched.
        if ((r = sd_bus_set_address(bus, address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
            (r = sd_bus_start(bus)) < 0) {
            sd_bus_unref(bus);
            return r;
        }
        *out = bus;
        return 0;
    };
}

}  // namespace orvane::platform::sysext

#pragma once
// What the system-extension backend's tests share: a private D-Bus session bus,
// the mock systemd manager on it, a user's throwaway folders, and a recorder of
// a request's answers.

#include "extension/extension_test_support.hpp"
#include "platform/sysext/systemd_user_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::sysexttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using extensiontest::ChildProcess;
using extensiontest::eventually;
using extensiontest::TempDir;

inline constexpr const char* extensionId = "com.vextor82.OrvaneCam.Extension";

// A dbus-daemon of the test's own, listening on a socket in a fresh folder and
// activating nothing. Stopped by its pid.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    bool isUp() const { return up_; }
    std::string address() const { return "unix:path=" + (dir_.path() / "bus").string(); }
    std::string transcript() const { return daemon_ ? daemon_->transcript() : std::string(); }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
    bool up_ = false;
};

// The mock user manager (systemd_user_mock.py under python-dbusmock) on a bus,
// working on unitDir. Stopped by its pid.
class SystemdMock {
public:
    SystemdMock(const std::string& busAddress, const fs::path& unitDir);
    bool isUp() const { return up_; }
    std::string transcript() const { return mock_->transcript(); }

    std::vector<std::string> calls();
    // The next calls of method answer with this D-Bus error.
    void failMethod(const std::string& method, const std::string& errorName, const std::string& message);
    void setJobResult(const std::string& unit, const std::string& result);
    // Jobs of unit are never reported as removed.
    void holdJobs(const std::string& unit);

private:
    void callMock(const char* method, const char* types, const std::vector<std::string>& arguments);

    std::string address_;
    std::unique_ptr<ChildProcess> mock_;
    bool up_ = false;
};

// A user's data and config folders (fresh, removed afterwards) and the layout
// that installs the embedded copy from embeddedExtensions into them.
struct UserFolders {
    explicit UserFolders(fs::path embeddedExtensions = ORVANE_EMBEDDED_EXTENSIONS, std::string dataName = "data");
    sysext::SystemdUserLayout layout;
    fs::path installedCopy() const { return layout.installedExtensions() / extensionId; }
    // Every file and link under the two folders, relative to the temporary folder, sorted.
    std::vector<std::string> entries() const;

    TempDir dir;
};

// The request's answers, each as one line: "replace? <existing> → <replacement>",
// "needs approval", "found[ <short> (<build>) enabled|disabled[ uninstalling]]…",
// "finished completed", "finished after reboot", "failed: <text>".
class AnswerLog final : public sysext::RequestDelegate {
public:
    explicit AnswerLog(sysext::ReplacementAction replacement = sysext::ReplacementAction::replace)
        : replacement_(replacement) {}

    sysext::ReplacementAction actionForReplacingExtension(const sysext::RequestRef&,
                                                          const sysext::ExtensionProperties& existing,
                                                          const sysext::ExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const sysext::RequestRef&) override;
    void requestFoundProperties(const sysext::RequestRef&, const std::vector<sysext::ExtensionProperties>& found) override;
    void requestDidFinish(const sysext::RequestRef&, sysext::RequestResult result) override;
    void requestDidFail(const sysext::RequestRef&, const std::string& description) override;

    // The answers once the request has finished or failed (or the timeout passed).
    std::vector<std::string> waitForEnd(std::chrono::milliseconds timeout = 30s);

private:
    void add(std::string line, bool end = false);

    sysext::ReplacementAction replacement_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// Submits one request and waits for its end; its answers.
std::vector<std::string> run(sysext::SystemExtensionRequests& backend, sysext::RequestKind kind,
                             sysext::ReplacementAction replacement = sysext::ReplacementAction::replace,
                             const std::string& identifier = extensionId);

std::string readFile(const fs::path& path);

}  // namespace orvane::sysexttest

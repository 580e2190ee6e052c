/*
 * Submits activation, removal and properties requests for the camera extension and turns their
 * answers into a status text and a busy flag. Every request carries postToUiThread and the shared
 * Answers object, which queues each answer as a fresh task on the manager. There the handlers
 * compare the request with statusCheck_ to tell a status check from an install or removal: only
 * the latter two touch the busy flag. A check's result may itself start an activation.
 */
#include "app/core/extension_manager.hpp"

#include "platform/sysext/extension_bundle.hpp"
#include "platform/sysext/systemd_user_backend.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace orvane::app {

namespace {

// Several of these texts hold characters outside ASCII, so they must go through QString::fromUtf8.
const char* const checkingText = "Checking the Orvane virtual camera…";
const char* const requestingActivationText = "Requesting activation… approve in System Settings if prompted.";
const char* const requestingDeactivationText = "Requesting deactivation…";
const char* const activeText = "Active ✅ — \"Orvane\" is available in FaceTime / Zoom / OBS.";
const char* const waitingText =
    "Waiting for approval in System Settings › General › Login Items & Extensions › Camera Extensions.";
const char* const notInstalledText = "Not installed — activating…";
const char* const activatedText = "Active ✅ — \"Orvane\" should now appear in FaceTime / Zoom / QuickTime.";
const char* const rebootText = "Finished: reboot may be required to complete activation.";
const char* const deactivatedText = "Deactivated — the \"Orvane\" camera was removed.";

// Posts to the application's thread, the UI thread. The application object lives
// longer than any backend thread that posts here.
void postToUiThread(std::function<void()> job) {
    // Without an application object the job is dropped, as there is no event loop to run it.
    // Queued delivery keeps it from running inside the caller even when that is the UI thread.
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
    }
}

}  // namespace

// The delegate of the manager's requests. Its answers run on the UI thread (the
// answer queue posts them there); each hands its work to a new task on the
// manager and returns, so the work runs after the answer, in answer order, and
// never once the manager is gone.
class ExtensionManager::Answers final : public sysext::RequestDelegate {
public:
    // The request side is handed a shared reference to this object, which may outlive the manager.
    // The QPointer turns null when the manager is destroyed.
    explicit Answers(ExtensionManager* manager) : manager_(manager) {}

    sysext::ReplacementAction actionForReplacingExtension(const sysext::RequestRef&,
                                                          const sysext::ExtensionProperties&,
                                                          const sysext::ExtensionProperties&) override {
        // An existing copy is replaced whatever the two versions are, so an older embedded copy
        // also takes over.
        return sysext::ReplacementAction::replace;
    }

    void requestNeedsUserApproval(const sysext::RequestRef&) override {
        later([](ExtensionManager& m) { m.needsUserApproval(); });
    }
    void requestFoundProperties(const sysext::RequestRef& request,
                                const std::vector<sysext::ExtensionProperties>& found) override {
        // The request and the list are captured by copy, because the references need not be valid
        // when the task runs.
        later([request, found](ExtensionManager& m) { m.foundProperties(request, found); });
    }
    void requestDidFinish(const sysext::RequestRef& request, sysext::RequestResult result) override {
        later([request, result](ExtensionManager& m) { m.finished(request, result); });
    }
    void requestDidFail(const sysext::RequestRef& request, const std::string& description) override {
        if (!manager_) return;
        // Logged here and not in the queued task, so the failure is recorded even if the manager
        // is destroyed before that task runs. The check above is needed because the logger belongs
        // to the manager.
        manager_->log_.error("System extension request failed: {}", description);
        later([request, description](ExtensionManager& m) { m.failed(request, description); });
    }

private:
    template <typename Work>
    void later(Work work) {
        if (!manager_) return;
        // The task holds its own weak pointer and tests it again when it runs, since the manager
        // can go away in between.
        QPointer<ExtensionManager> manager = manager_;
        QMetaObject::invokeMethod(
            manager_.data(), [manager, work = std::move(work)] { if (manager) work(*manager); },
            Qt::QueuedConnection);
    }

    QPointer<ExtensionManager> manager_;
};

ExtensionManager::ExtensionManager(QObject* parent)
    : ExtensionManager(std::make_shared<sysext::SystemdUserBackend>(), sysext::embeddedBundle(extensionIdentifier),
                       parent) {}

// Passing this to Answers is fine here: the QObject base is already built and Answers only stores
// the pointer. Nothing is submitted until checkStatus(), activate() or deactivate() is called.
ExtensionManager::ExtensionManager(std::shared_ptr<sysext::SystemExtensionRequests> requests,
                                   std::filesystem::path embeddedExtension, QObject* parent)
    : QObject(parent),
      requests_(std::move(requests)),
      embeddedExtension_(std::move(embeddedExtension)),
      answers_(std::make_shared<Answers>(this)),
      status_(QString::fromUtf8(checkingText)) {}

ExtensionManager::~ExtensionManager() = default;

void ExtensionManager::activate() { submitBusyRequest(sysext::RequestKind::activation, requestingActivationText); }

void ExtensionManager::deactivate() {
    submitBusyRequest(sysext::RequestKind::deactivation, requestingDeactivationText);
}

void ExtensionManager::submitBusyRequest(sysext::RequestKind kind, const char* statusText) {
    // Set before submitting, so the flag already covers the request when it goes out.
    setBusy(true);
    requests_->submit(kind, extensionIdentifier, postToUiThread, answers_);
    // Cannot overwrite an answer's status: the work of an answer is queued and starts only after
    // this function has returned.
    setStatus(QString::fromUtf8(statusText));
}

void ExtensionManager::checkStatus() {
    // One check at a time, because statusCheck_ can remember just one. A check does not set the
    // busy flag, so an install can start while it is pending.
    if (statusCheck_ || isBusy_) return;
    statusCheck_ = requests_->submit(sysext::RequestKind::properties, extensionIdentifier, postToUiThread, answers_);
    setStatus(QString::fromUtf8(checkingText));
}

std::optional<std::string> ExtensionManager::localExtensionVersion() const {
    return sysext::bundleVersionText(embeddedExtension_);
}

void ExtensionManager::applyProperties(const std::vector<sysext::ExtensionProperties>& found) {
    std::vector<sysext::ExtensionProperties> present;
    for (const auto& entry : found) {
        // A copy being uninstalled does not count as installed. If the list holds nothing else,
        // the code ends at the activation below.
        if (!entry.isUninstalling) present.push_back(entry);
    }
    // A check answered while an install or removal runs only reports: activating
    // again would leave two requests in flight, and the first to end would clear
    // the busy flag while the other still runs.
    for (const auto& entry : present) {
        if (!entry.isEnabled) continue;
        // Without a readable local version there is nothing to compare, and the enabled copy is
        // reported as active.
        if (const auto local = localExtensionVersion()) {
            const auto installed = sysext::versionText(entry.bundleShortVersion, entry.bundleVersion);
            // Tests for any difference, not for newer: installed "1.2 (7)" against local "1.1 (5)"
            // also leads to an activation.
            if (installed != *local) {
                setStatus(QString::fromStdString("Updating " + installed + " → " + *local + "…"));
                if (!isBusy_) activate();
                return;
            }
        }
        setStatus(QString::fromUtf8(activeText));
        return;
    }
    // Looked at only when no copy is enabled, so an enabled one wins over one awaiting approval. A
    // copy that is neither is treated as not installed.
    for (const auto& entry : present) {
        if (entry.isAwaitingUserApproval) {
            setStatus(QString::fromUtf8(waitingText));
            return;
        }
    }
    setStatus(QString::fromUtf8(notInstalledText));
    if (!isBusy_) activate();
}

void ExtensionManager::needsUserApproval() { setStatus(QString::fromUtf8(waitingText)); }

void ExtensionManager::foundProperties(const sysext::RequestRef& request,
                                       const std::vector<sysext::ExtensionProperties>& found) {
    // Properties from a request other than the pending check are ignored. Testing statusCheck_
    // first keeps an empty one from matching a null request.
    if (statusCheck_ && statusCheck_ == request) applyProperties(found);
}

void ExtensionManager::finished(const sysext::RequestRef& request, sysext::RequestResult result) {
    if (statusCheck_ && statusCheck_ == request) {
        // Frees the slot for the next check and leaves the status that foundProperties set. The
        // busy flag must stay as it is, because applyProperties may just have started an
        // activation that still runs.
        statusCheck_.reset();
        return;
    }
    setBusy(false);
    if (request->kind() == sysext::RequestKind::deactivation) {
        setStatus(QString::fromUtf8(deactivatedText));
    } else if (request->kind() == sysext::RequestKind::activation) {
        // For an activation, any result other than completed is shown as needing a reboot. The
        // deactivation branch does not look at the result.
        setStatus(QString::fromUtf8(result == sysext::RequestResult::completed ? activatedText : rebootText));
    }
}

void ExtensionManager::failed(const sysext::RequestRef& request, const std::string& description) {
    if (statusCheck_ && statusCheck_ == request) {
        // Clearing the slot lets checkStatus() try again. The busy flag is left alone, since an
        // install may be running beside the check.
        statusCheck_.reset();
        setStatus(QString::fromStdString("Status check failed — click Install if the camera is missing. (" +
                                         description + ")"));
        return;
    }
    // An install or removal has ended, so the flag is cleared before the error is shown.
    setBusy(false);
    setStatus(QString::fromStdString("Failed ❌ — " + description));
}

void ExtensionManager::setStatus(const QString& text) {
    // Stored before the signal, so a slot that reads status() gets the new text. The signal is
    // sent even when the text is unchanged.
    status_ = text;
    emit statusChanged();
}

void ExtensionManager::setBusy(bool busy) {
    isBusy_ = busy;
    emit isBusyChanged();
}

}  // namespace orvane::app

#pragma once
// Installs, updates and removes the camera extension and keeps the one status
// line and busy flag the main window shows. The window's first task calls
// checkStatus(); its Install button calls activate(), its Uninstall button
// deactivate(), and both buttons are disabled while isBusy() is true. When a
// status check finds the extension missing, or installed in another version
// than the copy inside the app, the manager asks for activation by itself, so a
// fresh or updated app installs or updates its camera without a click.
//
// Requests go to the system through sysext::SystemExtensionRequests; their
// answers arrive on the UI thread, and each one's work runs in a new UI-thread
// task after the answer has returned, in the order the answers came.
//
// UI thread only (the thread that made the manager; a QCoreApplication must run).

#include "platform/oslog/logger.hpp"
#include "platform/sysext/system_extension_requests.hpp"

#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::app {

class ExtensionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)

public:
    static constexpr const char* extensionIdentifier = "com.vextor82.OrvaneCam.Extension";

    // The user's systemd manager and the copy of the extension this app carries.
    explicit ExtensionManager(QObject* parent = nullptr);
    // requests answers the manager's requests; embeddedExtension is the folder of
    // the extension inside the app (its Info gives the local version).
    ExtensionManager(std::shared_ptr<sysext::SystemExtensionRequests> requests,
                     std::filesystem::path embeddedExtension, QObject* parent = nullptr);
    ~ExtensionManager() override;

    QString status() const { return status_; }
    bool isBusy() const { return isBusy_; }

    // Submit an activation (install or update) request.
    void activate();
    // Submit a deactivation (uninstall) request.
    void deactivate();
    // Submit a properties request, unless one is pending or a request is busy.
    // Only submits: the answer comes later.
    void checkStatus();

    // The embedded copy's version, "<short version> (<build>)", or absent when its
    // Info is missing or unreadable.
    std::optional<std::string> localExtensionVersion() const;

signals:
    void statusChanged();
    void isBusyChanged();

private:
    class Answers;
    friend class Answers;

    void submitBusyRequest(sysext::RequestKind kind, const char* statusText);
    void applyProperties(const std::vector<sysext::ExtensionProperties>& found);
    void needsUserApproval();
    void foundProperties(const sysext::RequestRef& request, const std::vector<sysext::ExtensionProperties>& found);
    void finished(const sysext::RequestRef& request, sysext::RequestResult result);
    void failed(const sysext::RequestRef& request, const std::string& description);
    void setStatus(const QString& text);
    void setBusy(bool busy);

    std::shared_ptr<sysext::SystemExtensionRequests> requests_;
    std::filesystem::path embeddedExtension_;
    std::shared_ptr<Answers> answers_;
    QString status_;
    bool isBusy_ = false;
    sysext::RequestRef statusCheck_;
    oslog::Logger log_{"com.vextor82.OrvaneCam", "ExtensionManager"};
};

}  // namespace orvane::app

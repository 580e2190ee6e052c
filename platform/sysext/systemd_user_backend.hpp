#pragma once
// System-extension requests realised by the user's own systemd manager.
//
// Activation copies the embedded extension into
// $XDG_DATA_HOME/orvanecam/SystemExtensions/<identifier>/ (staged beside the
// installed copy, then renamed into place), writes the socket and service units
// into $XDG_CONFIG_HOME/systemd/user/ with ExecStart pointing at the installed
// executable, and asks systemd (D-Bus, org.freedesktop.systemd1 on the user bus)
// to Reload, EnableUnitFiles both units, StartUnit the socket and RestartUnit the
// service, then waits for those jobs. When no user manager is reachable the
// units are enabled by writing their *.wants links directly and the request
// finishes "will complete after reboot": the extension starts at the next login.
// Deactivation marks the installed copy as uninstalling, stops and disables both
// units, removes the units and the installed copy, reloads and drops the marker.
// A properties request reports the installed copy (none, or one entry) from its
// Info, the service's unit-file state and the marker.
//
// Every failure of systemd or the file system becomes the request's failure
// text. Requests run one after another on the backend's own thread.

#include "platform/sysext/system_extension_requests.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

struct sd_bus;

namespace orvane::platform::sysext {

struct SystemdUserLayout {
    std::filesystem::path embeddedExtensions;  // holds <identifier>.systemextension folders
    std::filesystem::path dataHome;            // $XDG_DATA_HOME
    std::filesystem::path configHome;          // $XDG_CONFIG_HOME

    // The embedded folder of this executable and the user's XDG folders
    // (~/.local/share and ~/.config when the variables are unset or not absolute).
    static SystemdUserLayout forThisProcess();

    std::filesystem::path installedExtensions() const;  // dataHome/orvanecam/SystemExtensions
    std::filesystem::path unitFolder() const;           // configHome/systemd/user
};

// The unit files and the executable that an extension folder carries.
inline constexpr std::string_view extensionSocketUnit = "orvanecam-extension.socket";
inline constexpr std::string_view extensionServiceUnit = "orvanecam-extension.service";
inline constexpr std::string_view extensionExecutable = "bin/orvanecam-extension";
// What the unit templates carry in place of the installed executable's path.
inline constexpr std::string_view executablePlaceholder = "@ORVANECAM_EXTENSION_BIN@";
// Present in an installed copy while it is being removed.
inline constexpr std::string_view uninstallingMarker = "uninstalling";

class SystemdUserBackend final : public SystemExtensionRequests {
public:
    // Opens a connection to the bus on which the user's systemd manager is; returns
    // a negative errno on failure, like the sd_bus_open functions.
    using BusOpener = std::function<int(sd_bus** bus)>;

    // openBus defaults to the user bus (sd_bus_open_user). jobTimeout bounds the
    // wait for systemd's start and stop jobs.
    explicit SystemdUserBackend(SystemdUserLayout layout = SystemdUserLayout::forThisProcess(),
                                BusOpener openBus = {},
                                std::chrono::milliseconds jobTimeout = std::chrono::seconds(10));
    // The request that runs stops waiting for systemd's jobs and ends; later ones are dropped.
    ~SystemdUserBackend() override;
    SystemdUserBackend(const SystemdUserBackend&) = delete;
    SystemdUserBackend& operator=(const SystemdUserBackend&) = delete;

    RequestRef submit(RequestKind kind, const std::string& identifier, AnswerQueue answerQueue,
                      std::shared_ptr<RequestDelegate> delegate) override;

    // A BusOpener for the bus at this D-Bus address ("unix:path=…").
    static BusOpener busAt(std::string address);

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

}  // namespace orvane::platform::sysext

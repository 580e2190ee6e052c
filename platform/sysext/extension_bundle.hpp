#pragma once
// The extension as a folder: "<identifier>.systemextension" holding
// bin/orvanecam-extension, its systemd user unit templates and an Info file of
// key=value lines (CFBundleIdentifier, CFBundleShortVersionString,
// CFBundleVersion). The app carries one such folder, the embedded copy, under
// <app>/lib/orvanecam/SystemExtensions/, where <app> is the folder above the one
// holding the running executable.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform::sysext {

inline constexpr std::string_view infoFileName = "Info";
inline constexpr std::string_view bundleIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view bundleShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view bundleVersionKey = "CFBundleVersion";

// The keys and values of an Info file; absent when it cannot be read. Blank lines
// and lines starting with '#' are skipped; a line without '=' makes the file unreadable.
std::optional<std::map<std::string, std::string>> readInfoFile(const std::filesystem::path& file);

// The short version and the build of the bundle folder's Info, joined as
// "<short> (<build>)"; absent when the Info or either key is missing.
std::optional<std::string> bundleVersionText(const std::filesystem::path& bundle);
std::string versionText(std::string_view shortVersion, std::string_view build);

// <app>/lib/orvanecam/SystemExtensions for the running executable.
std::filesystem::path embeddedExtensionsFolder();
// The embedded copy of the extension with this identifier.
std::filesystem::path embeddedBundle(std::string_view identifier);

}  // namespace orvane::platform::sysext

/*
 * Locates the extension bundle that belongs to the running program and reads a bundle's version
 * from its Info file. The path functions only compose names and do not check that the folder
 * exists; a missing one shows when bundleVersionText cannot open its Info.
 */
#include "platform/sysext/extension_bundle.hpp"

#include <fstream>

namespace orvane::platform::sysext {

std::optional<std::map<std::string, std::string>> readInfoFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> keys;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) return std::nullopt;
        // The first '=' splits the line, so "a=b=c" stores "b=c" under "a". Spaces are kept, and a
        // repeated key takes its last value.
        keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // The loop ends on a read error as well as at the end of the file; without this test a partly
    // read map would pass as complete.
    if (in.bad()) return std::nullopt;
    return keys;
}

std::string versionText(std::string_view shortVersion, std::string_view build) {
    std::string text(shortVersion);
    text += " (";
    text += build;
    text += ")";
    return text;
}

std::optional<std::string> bundleVersionText(const std::filesystem::path& bundle) {
    const auto info = readInfoFile(bundle / infoFileName);
    if (!info) return std::nullopt;
    const auto shortVersion = info->find(std::string(bundleShortVersionKey));
    const auto build = info->find(std::string(bundleVersionKey));
    if (shortVersion == info->end() || build == info->end()) return std::nullopt;
    return versionText(shortVersion->second, build->second);
}

std::filesystem::path embeddedExtensionsFolder() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // For example, /opt/app/bin/tool gives /opt/app/lib/orvanecam/SystemExtensions.
    return executable.parent_path().parent_path() / "lib" / "orvanecam" / "SystemExtensions";
}

std::filesystem::path embeddedBundle(std::string_view identifier) {
    return embeddedExtensionsFolder() / (std::string(identifier) + ".systemextension");
}

}  // namespace orvane::platform::sysext

#pragma once
// The computer's name as people know it: PRETTY_HOSTNAME from machine-info, else the
// host name, else "Mac". The link announces it in hellos and sends it in the hello
// frame after each established link.

#include <filesystem>
#include <string>

namespace orvane::app {

inline constexpr const char* fallbackHostName = "Mac";

// The machine-info file is read directly (no system bus); a missing file, an empty or
// absent PRETTY_HOSTNAME fall through to gethostname(), an empty host name to "Mac".
std::string localizedHostName(const std::filesystem::path& machineInfo = "/etc/machine-info");

}  // namespace orvane::app

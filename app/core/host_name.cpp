#include "app/core/host_name.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <string_view>

namespace orvane::app {

namespace {

// The value of PRETTY_HOSTNAME= in machine-info(5): shell-style, optionally quoted.
std::string prettyHostName(const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    std::string line;
    std::string value;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
                unquoted.push_back(value[i]);
            }
            value = unquoted;
        }
    }
    return value;
}

}  // namespace

std::string localizedHostName(const std::filesystem::path& machineInfo) {
    if (auto pretty = prettyHostName(machineInfo); !pretty.empty()) return pretty;
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) == 0 && buffer[0] != '\0') return std::string(buffer.data());
    return fallbackHostName;
}

}  // namespace orvane::app

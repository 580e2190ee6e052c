#include "platform/cmio/status.hpp"

namespace orvane::platform::cmio {

std::string statusName(Status status) {
    auto u = static_cast<std::uint32_t>(status);
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>(u >> shift & 0xFF);
        if (c < 0x20 || c > 0x7E) return std::to_string(status);
        code.push_back(c);
    }
    return "'" + code + "'";
}

}  // namespace orvane::platform::cmio

#include "platform/keychain/keychain.hpp"

#include <glib.h>

namespace orvane::platform::keychain {

bool isValidItemName(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    return g_utf8_validate_len(name.data(), name.size(), nullptr);
}

}  // namespace orvane::platform::keychain

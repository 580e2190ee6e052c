#pragma once
// Generic-password items addressed by a service and an account string: the
// three operations the identity store needs, each reporting a status. The
// statuses are this layer's own: 0 for success, negative numbers otherwise.
// Backends: SecretServiceKeychain (the desktop's keyring) and MemoryKeychain.

#include "platform/bytes.hpp"

#include <cstdint>
#include <string_view>

namespace orvane::platform::keychain {

using Status = std::int32_t;

namespace status {
inline constexpr Status success = 0;
inline constexpr Status itemNotFound = -1;      // no item with this service and account
inline constexpr Status duplicateItem = -2;     // add: such an item exists already
inline constexpr Status invalidParameter = -3;  // a service or account that is not a valid name (below)
inline constexpr Status unavailable = -4;       // no keychain to talk to (no session bus, no secret service)
inline constexpr Status locked = -5;            // the keychain is locked and was not unlocked
inline constexpr Status failed = -6;            // any other failure of the keychain
}  // namespace status

struct FoundItem {
    Status status = status::itemNotFound;
    Bytes data;  // the item's data when status is success, else empty
    bool operator==(const FoundItem&) const = default;
};

// Services and accounts are UTF-8 without NUL characters: the Secret Service
// carries them as D-Bus strings, which cannot hold anything else, and a cut at
// a NUL would address another item. Every backend answers invalidParameter for
// any other string, and touches nothing.
bool isValidItemName(std::string_view name);

class Keychain {
public:
    virtual ~Keychain() = default;

    // The data of the item with this service and account.
    virtual FoundItem findGenericPassword(std::string_view service, std::string_view account) = 0;
    // Removes the item; itemNotFound when there is none.
    virtual Status deleteGenericPassword(std::string_view service, std::string_view account) = 0;
    // Stores a new item holding the data; duplicateItem, and the existing item
    // left as it was, when one with this service and account exists.
    virtual Status addGenericPassword(std::string_view service, std::string_view account, ByteView data) = 0;
};

}  // namespace orvane::platform::keychain

namespace orvane {
namespace keychain = platform::keychain;
}

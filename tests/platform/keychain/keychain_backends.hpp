#pragma once
// The two keychain backends as test subjects. The Secret Service one talks to
// whatever session bus DBUS_SESSION_BUS_ADDRESS names (scripts/test starts a
// private one with gnome-keyring) and stores into the in-memory "session"
// collection only.

#include "platform/keychain/memory_keychain.hpp"
#include "platform/keychain/secret_service_keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <unistd.h>

namespace orvane::platform::keychain {

inline void PrintTo(const FoundItem& item, std::ostream* os) {
    *os << "{status " << item.status << ", data " << (item.data.empty() ? "empty" : toHex(item.data)) << "}";
}

}  // namespace orvane::platform::keychain

namespace orvane::platform::keychain::testing {

inline constexpr const char* noBusMessage =
    "DBUS_SESSION_BUS_ADDRESS is not set: no session bus with a secret service to test against "
    "(scripts/test starts one; by hand: bash scripts/test-services start DIR && source DIR/env)";

inline bool hasSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// A service name no other run or test uses.
inline std::string uniqueService(std::string_view test) {
    static std::mt19937_64 random{std::random_device{}()};
    return "com.vextor82.orvane.test." + std::string(test) + "." + std::to_string(::getpid()) + "." +
           std::to_string(random() % 1'000'000'000);
}

struct MemoryBackend {
    static constexpr const char* name = "Memory";
    static bool available() { return true; }
    static std::unique_ptr<Keychain> make() { return std::make_unique<MemoryKeychain>(); }
};

struct SecretServiceBackend {
    static constexpr const char* name = "SecretService";
    static bool available() { return hasSessionBus(); }
    static std::unique_ptr<Keychain> make() {
        return std::make_unique<SecretServiceKeychain>(SecretServiceKeychain::Collection::session);
    }
};

}  // namespace orvane::platform::keychain::testing

#pragma once
// The two keychain backends as test subjects. The Secret Service one talks to
// whatever session bus DBUS_SESSION_BUS_ADDRESS names (scripts/test starts a
// private one with gnome-keyring) and stores into the in-memory "session"
// collection only.

#include "platform/keychain/memory_keychain.hpp"
#include "platform/keychain/secret_service_keychain.hpp"

#include <gio/gio.h>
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

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The session bus, for talking to the Secret Service directly rather than
// through libsecret; null, and the test failed, without one.
inline GDBusConnection* sessionBus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << "no session bus: " << error->message;
        g_error_free(error);
    }
    return bus;
}

// A method call on the secret service; fails the test on an error.
inline Variant call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                    GVariant* arguments, const char* replyType) {
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, arguments,
                                              G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (error) {
        ADD_FAILURE() << method << " failed: " << error->message;
        g_error_free(error);
    }
    return reply;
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

#include "keychain_backends.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace orvane::platform::keychain::testing {
namespace {

struct StoredItem {
    std::string path;
    std::string label;
    std::map<std::string, std::string> attributes;
};

Variant itemProperty(GDBusConnection* bus, const char* path, const char* name) {
    Variant reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
}

// Every item whose "service" attribute is this service, as the Secret Service
// itself reports it over D-Bus (not through libsecret, which the backend uses).
std::vector<StoredItem> storedItems(const std::string& service) {
    GDBusConnection* bus = sessionBus();
    if (!bus) return {};
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&query, "{ss}", "service", service.c_str());
    Variant found = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                         g_variant_new("(a{ss})", &query), "(aoao)");
    std::vector<StoredItem> items;
    if (found) {
        for (int list = 0; list < 2; ++list) {  // unlocked, then locked
            Variant paths(g_variant_get_child_value(found.get(), list));
            GVariantIter it;
            g_variant_iter_init(&it, paths.get());
            const char* path = nullptr;
            while (g_variant_iter_next(&it, "&o", &path)) {
                StoredItem item{path, {}, {}};
                if (auto label = itemProperty(bus, path, "Label")) item.label = g_variant_get_string(label.get(), nullptr);
                if (auto attributes = itemProperty(bus, path, "Attributes")) {
                    GVariantIter pairs;
                    g_variant_iter_init(&pairs, attributes.get());
                    const char *key = nullptr, *value = nullptr;
                    while (g_variant_iter_next(&pairs, "{&s&s}", &key, &value)) item.attributes[key] = value;
                }
                items.push_back(std::move(item));
            }
        }
    }
    g_object_unref(bus);
    return items;
}

// Tests never write to the user's own keyring: items go to the session collection.
TEST(SecretServiceKeychain, ItemsLandInTheSessionCollectionWithServiceAndAccount) {
    if (!hasSessionBus()) GTEST_SKIP() << noBusMessage;
    SecretServiceKeychain keychain(SecretServiceKeychain::Collection::session);
    const auto service = uniqueService("stored");
    ASSERT_EQ(keychain.addGenericPassword(service, "identity", Bytes(32, 0x5A)), status::success);

    const auto items = storedItems(service);
    keychain.deleteGenericPassword(service, "identity");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path.rfind("/org/freedesktop/secrets/collection/session/", 0), 0u) << items[0].path;
    EXPECT_EQ(items[0].label, service);
    EXPECT_EQ(items[0].attributes, (std::map<std::string, std::string>{
                                       {"service", service},
                                       {"account", "identity"},
                                       {"xdg:schema", "com.vextor82.OrvaneCam.GenericPassword"},
                                   }));
}

// With no bus at the address every operation reports unavailable, quickly and
// without touching anything. Runs in a fresh process: libsecret keeps its bus
// connection for the life of the process.
TEST(SecretServiceKeychainDeathTest, NoBusMeansUnavailable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
            SecretServiceKeychain keychain(SecretServiceKeychain::Collection::session);
            std::fprintf(stderr, "find %d add %d delete %d\n", keychain.findGenericPassword("svc", "acct").status,
                         keychain.addGenericPassword("svc", "acct", Bytes{1}),
                         keychain.deleteGenericPassword("svc", "acct"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "find -4 add -4 delete -4");
}

}  // namespace
}  // namespace orvane::platform::keychain::testing

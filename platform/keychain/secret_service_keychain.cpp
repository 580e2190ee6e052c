#include "platform/keychain/secret_service_keychain.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace orvane::platform::keychain {

namespace {

// Items of this layer; matching on the schema name keeps other programs' items
// with the same attribute names out of reach.
const SecretSchema* genericPasswordSchema() {
    static const SecretSchema schema = {
        "com.vextor82.OrvaneCam.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// The attributes of one item. The strings must outlive the table, which only
// points at them.
class Attributes {
public:
    Attributes(std::string_view service, std::string_view account)
        : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
    }
    GHashTable* table() const { return table_.get(); }

private:
    std::string service_;
    std::string account_;
    std::unique_ptr<GHashTable, HashTableUnref> table_;
};

Status statusOf(const GError* error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return status::locked;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_REPLY:
            return status::unavailable;
        default:
            return status::failed;
        }
    }
    // Errors of the transport: no bus at the address, a refused connection, a
    // bus that cannot be found or started.
    if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED) return status::unavailable;
    return status::failed;
}

using SecretValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// After a lookup found nothing: locked when an item with these attributes is
// locked (or sits in a locked collection), itemNotFound when there is none, and
// the failure's status when the keychain cannot tell.
Status statusOfMissingItem(const Attributes& attributes, const oslog::Logger& log) {
    GError* rawError = nullptr;
    GList* items = secret_service_search_sync(nullptr, genericPasswordSchema(), attributes.table(), SECRET_SEARCH_ALL,
                                              nullptr, &rawError);
    std::unique_ptr<GError, ErrorFree> error(rawError);
    if (error) {
        const Status code = statusOf(error.get());
        log.error("keychain search for locked items failed with status {}: {}", code, error->message);
        return code;
    }
    bool locked = false;
    for (GList* item = items; item; item = item->next) locked = locked || secret_item_get_locked(SECRET_ITEM(item->data));
    g_list_free_full(items, g_object_unref);
    return locked ? status::locked : status::itemNotFound;
}

// The value of the item, into `value`; itemNotFound when there is none.
Status lookup(const Attributes& attributes, SecretValuePtr& value, const oslog::Logger& log) {
    GError* rawError = nullptr;
    value.reset(secret_password_lookupv_binary_sync(genericPasswordSchema(), attributes.table(), nullptr, &rawError));
    std::unique_ptr<GError, ErrorFree> error(rawError);
    if (error) {
        const Status code = statusOf(error.get());
        log.error("keychain lookup failed with status {}: {}", code, error->message);
        value.reset();
        return code;
    }
    if (value) return status::success;
    // A lookup passes over locked items as if they were not there: tell a
    // locked item apart from none, so that nobody replaces what it holds.
    return statusOfMissingItem(attributes, log);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(Collection collection)
    : collection_(collection), log_("com.vextor82.OrvaneCam", "Keychain") {}

FoundItem SecretServiceKeychain::findGenericPassword(std::string_view service, std::string_view account) {
    if (!isValidItemName(service) || !isValidItemName(account)) return {status::invalidParameter, {}};
    SecretValuePtr value;
    if (const Status code = lookup(Attributes(service, account), value, log_); code != status::success) {
        return {code, {}};
    }
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    return {status::success, Bytes(bytes, bytes + length)};
}

Status SecretServiceKeychain::deleteGenericPassword(std::string_view service, std::string_view account) {
    if (!isValidItemName(service) || !isValidItemName(account)) return status::invalidParameter;
    Attributes attributes(service, account);
    GError* rawError = nullptr;
    const gboolean removed = secret_password_clearv_sync(genericPasswordSchema(), attributes.table(), nullptr, &rawError);
    std::unique_ptr<GError, ErrorFree> error(rawError);
    if (error) {
        const Status code = statusOf(error.get());
        log_.error("keychain delete failed with status {}: {}", code, error->message);
        return code;
    }
    return removed ? status::success : status::itemNotFound;
}

Status SecretServiceKeychain::addGenericPassword(std::string_view service, std::string_view account, ByteView data) {
    if (!isValidItemName(service) || !isValidItemName(account)) return status::invalidParameter;
    Attributes attributes(service, account);

    // The Secret Service replaces an item with the same attributes; the keychain
    // refuses instead.
    SecretValuePtr existing;
    if (const Status code = lookup(attributes, existing, log_); code != status::itemNotFound) {
        return code == status::success ? status::duplicateItem : code;
    }

    static const char empty = 0;
    SecretValuePtr value(
        secret_value_new(data.empty() ? &empty : reinterpret_cast<const gchar*>(data.data()),
                         static_cast<gssize>(data.size()), "application/octet-stream"));
    const char* collection = collection_ == Collection::session ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT;
    const std::string label(service);
    GError* rawError = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(genericPasswordSchema(), attributes.table(), collection,
                                                              label.c_str(), value.get(), nullptr, &rawError);
    std::unique_ptr<GError, ErrorFree> storeError(rawError);
    if (storeError) {
        const Status code = statusOf(storeError.get());
        log_.error("keychain add failed with status {}: {}", code, storeError->message);
        return code;
    }
    return stored ? status::success : status::failed;
}

}  // namespace orvane::platform::keychain

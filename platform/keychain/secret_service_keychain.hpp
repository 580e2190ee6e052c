#pragma once
// The freedesktop Secret Service (gnome-keyring, KWallet) through libsecret, on
// the session bus that DBUS_SESSION_BUS_ADDRESS names. An item carries the
// attributes "service" and "account" under this layer's own schema, its data as
// opaque bytes, and the service as its label. New items go to the user's default
// collection, or to the in-memory "session" collection, which tests use; find
// and delete look in every collection. An item that is locked (or sits in a
// locked collection) is reported as locked, never as missing. Calls block until
// the service answers.
// Item data is never logged.

#include "platform/keychain/keychain.hpp"
#include "platform/oslog/logger.hpp"

namespace orvane::platform::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    enum class Collection { userDefault, session };

    explicit SecretServiceKeychain(Collection collection = Collection::userDefault);

    FoundItem findGenericPassword(std::string_view service, std::string_view account) override;
    Status deleteGenericPassword(std::string_view service, std::string_view account) override;
    // Looks the item up first (the Secret Service itself would replace it); not
    // atomic against another process adding the same item in between.
    Status addGenericPassword(std::string_view service, std::string_view account, ByteView data) override;

    Collection collection() const { return collection_; }

private:
    Collection collection_;
    oslog::Logger log_;
};

}  // namespace orvane::platform::keychain

namespace orvane {
namespace keychain = platform::keychain;
}

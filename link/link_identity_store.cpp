#include "link/link_identity_store.hpp"

#include "platform/keychain/secret_service_keychain.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <utility>

namespace orvane::link {

namespace {

// Copies of the private key outside the key object are wiped once used.
struct WipedBytes {
    Bytes bytes;
    ~WipedBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

LinkIdentityStoreError::LinkIdentityStoreError(keychain::Status status)
    : std::runtime_error(fmt::format("keychainFailed({})", status)), status_(status) {}

LinkIdentityStoreError LinkIdentityStoreError::keychainFailed(keychain::Status status) {
    return LinkIdentityStoreError(status);
}

std::shared_ptr<keychain::Keychain> LinkIdentityStore::systemKeychain() {
    return std::make_shared<keychain::SecretServiceKeychain>(keychain::SecretServiceKeychain::Collection::userDefault);
}

LinkIdentityStore::LinkIdentityStore(std::string service, std::string account,
                                     std::shared_ptr<keychain::Keychain> keychain)
    : service_(std::move(service)), account_(std::move(account)), keychain_(std::move(keychain)) {}

LinkIdentityStore::Found LinkIdentityStore::find() const {
    auto item = keychain_->findGenericPassword(service_, account_);
    WipedBytes data{std::move(item.data)};
    if (item.status != keychain::status::success) return {item.status, std::nullopt};
    try {
        return {keychain::status::success, LinkIdentity(ByteView(data.bytes))};
    } catch (const LinkCryptoError&) {
        return {keychain::status::success, std::nullopt};
    }
}

std::optional<LinkIdentity> LinkIdentityStore::load() const { return find().identity; }

void LinkIdentityStore::save(const LinkIdentity& identity) const {
    // Nothing to delete is the normal case, and a delete that fails for another
    // reason shows in the add that follows.
    keychain_->deleteGenericPassword(service_, account_);
    WipedBytes raw{identity.rawPrivateKey()};
    if (const auto status = keychain_->addGenericPassword(service_, account_, raw.bytes);
        status != keychain::status::success) {
        throw LinkIdentityStoreError::keychainFailed(status);
    }
}

LinkIdentity LinkIdentityStore::loadOrCreate() const {
    auto found = find();
    if (found.identity) return std::move(*found.identity);
    // Only a missing item, or one that holds no key, is replaced. A keychain that
    // is locked, unreachable or refuses access may well hold the identity that
    // every phone knows; replacing it would lose that for good.
    if (found.status != keychain::status::success && found.status != keychain::status::itemNotFound) {
        throw LinkIdentityStoreError::keychainFailed(found.status);
    }
    LinkIdentity identity;
    save(identity);
    return identity;
}

}  // namespace orvane::link

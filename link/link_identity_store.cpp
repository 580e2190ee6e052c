#include "link/link_identity_store.hpp"

#include "platform/keychain/secret_service_keychain.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <thread>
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
    return loadOrCreate([] { return true; });
}

LinkIdentity LinkIdentityStore::loadOrCreate(const std::function<bool()>& keepGoing) const {
    auto found = find();
    if (found.identity) return std::move(*found.identity);
    // Only a missing item, or one that holds no key, is replaced. A keychain that
    // is locked, unreachable or refuses access may well hold the identity that
    // every phone knows; replacing it would lose that for good.
    if (found.status != keychain::status::success && found.status != keychain::status::itemNotFound) {
        throw LinkIdentityStoreError::keychainFailed(found.status);
    }
    LinkIdentity identity;
    if (keepGoing()) save(identity);
    return identity;
}

LinkIdentity LinkIdentityStore::loadOrCreateForStartup(std::chrono::milliseconds wait) const {
    // The keychain is asked on a thread of its own, which outlives this call when
    // the keychain stalls; it holds its own copy of the store and shares only this.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable answered;
        bool isDone = false;
        bool isAbandoned = false;
        std::optional<LinkIdentity> identity;
        std::string failure;
    };
    const auto outcome = std::make_shared<Outcome>();
    std::thread([store = *this, outcome] {
        std::optional<LinkIdentity> identity;
        std::string failure;
        try {
            identity = store.loadOrCreate([&outcome] {
                std::lock_guard lock(outcome->mutex);
                return !outcome->isAbandoned;
            });
        } catch (const LinkIdentityStoreError& error) {
            failure = fmt::format("the keychain failed with status {}", error.status());
        }
        std::lock_guard lock(outcome->mutex);
        outcome->identity = std::move(identity);
        outcome->failure = std::move(failure);
        outcome->isDone = true;
        outcome->answered.notify_all();
    }).detach();

    std::unique_lock lock(outcome->mutex);
    if (!outcome->answered.wait_for(lock, wait, [&] { return outcome->isDone; })) {
        outcome->isAbandoned = true;
        lock.unlock();
        log_.error("the keychain did not answer within {} ms — using a fresh key for this run, not stored",
                   wait.count());
        return LinkIdentity();
    }
    if (outcome->identity) return std::move(*outcome->identity);
    lock.unlock();
    log_.error("{} — using a fresh key for this run, not stored", outcome->failure);
    return LinkIdentity();
}

}  // namespace orvane::link

#pragma once
// Keeps this end's long-term identity across launches as one generic-password
// item of the keychain, addressed by a service and an account. The item's data
// is the identity's 32-byte raw private key; it is never logged.

#include "link/link_crypto.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/oslog/logger.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::link {

class LinkIdentityStoreError : public std::runtime_error {
public:
    enum class Case { keychainFailed };

    static LinkIdentityStoreError keychainFailed(keychain::Status status);

    Case errorCase() const { return Case::keychainFailed; }
    // The keychain's status code.
    keychain::Status status() const { return status_; }

    bool operator==(const LinkIdentityStoreError& other) const { return status_ == other.status_; }

private:
    explicit LinkIdentityStoreError(keychain::Status status);
    keychain::Status status_;
};

class LinkIdentityStore {
public:
    // The desktop's keyring: the Secret Service, user's default collection.
    static std::shared_ptr<keychain::Keychain> systemKeychain();

    LinkIdentityStore(std::string service, std::string account,
                      std::shared_ptr<keychain::Keychain> keychain = systemKeychain());

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    // The stored identity; absent when there is none, when the keychain cannot be
    // read (locked, unreachable, refused) or when the item is no 32-byte key.
    // Never throws.
    std::optional<LinkIdentity> load() const;

    // Replaces the stored identity: deletes any item (whatever that reports),
    // then adds one. Throws keychainFailed with the status of a failed add; the
    // old item may then already be gone.
    void save(const LinkIdentity& identity) const;

    // The stored identity, or a new one that has just been stored. A new identity
    // is made only when there is no item, or when the item holds no valid key
    // (which it then replaces). Any other failure to read the keychain throws
    // keychainFailed with its status and leaves the item alone, so a locked or
    // unreachable keychain never costs the identity that peers know. A failed
    // save throws too; the new identity is then discarded.
    LinkIdentity loadOrCreate() const;

    // How long start-up waits for the keychain before it goes on without it.
    static constexpr std::chrono::milliseconds startupWait{3000};

    // What the app calls at start-up: loadOrCreate, but it never throws and never
    // waits longer than the given time. When the keychain fails, or has not
    // answered in time (a stalled keyring daemon holds each call for 25 s), it
    // writes a line naming the reason and returns a fresh identity for this run
    // that is not stored. A keychain that answers late then stores nothing new.
    LinkIdentity loadOrCreateForStartup(std::chrono::milliseconds wait = startupWait) const;

private:
    // The stored identity, absent when the item holds no valid key; the status of
    // a failed read otherwise.
    struct Found {
        keychain::Status status;
        std::optional<LinkIdentity> identity;
    };
    Found find() const;
    // loadOrCreate, storing a new identity only while keepGoing says so.
    LinkIdentity loadOrCreate(const std::function<bool()>& keepGoing) const;

    std::string service_;
    std::string account_;
    std::shared_ptr<keychain::Keychain> keychain_;
    oslog::Logger log_{"com.vextor82.orvane.link", "LinkIdentityStore"};
};

}  // namespace orvane::link

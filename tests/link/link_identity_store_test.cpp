#include "link/link_identity_store.hpp"

#include "platform/keychain/keychain_backends.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace orvane::link {
namespace {

namespace kc = keychain;
using kc::testing::MemoryBackend;
using kc::testing::SecretServiceBackend;

// The status a call threw as keychainFailed; fails the test when it threw nothing.
template <typename Call>
std::optional<kc::Status> keychainFailure(Call&& call) {
    try {
        call();
    } catch (const LinkIdentityStoreError& error) {
        EXPECT_EQ(error.errorCase(), LinkIdentityStoreError::Case::keychainFailed);
        return error.status();
    }
    ADD_FAILURE() << "nothing thrown";
    return std::nullopt;
}

// The store's behaviour on each keychain backend. Every test uses services of
// its own and removes its items afterwards; the Secret Service backend writes to
// the in-memory "session" collection only.
template <typename Backend>
class LinkIdentityStoreOnBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Backend::available()) GTEST_SKIP() << kc::testing::noBusMessage;
        keychain = Backend::make();
    }
    void TearDown() override {
        if (!keychain) return;
        for (const auto& [service, account] : used) keychain->deleteGenericPassword(service, account);
    }

    LinkIdentityStore store(std::string_view test, std::string account = "identity") {
        auto service = kc::testing::uniqueService(test);
        used.emplace_back(service, account);
        return LinkIdentityStore(service, account, keychain);
    }
    Bytes storedData(const LinkIdentityStore& store) {
        auto found = keychain->findGenericPassword(store.service(), store.account());
        EXPECT_EQ(found.status, kc::status::success);
        return found.data;
    }

    std::shared_ptr<kc::Keychain> keychain;
    std::vector<std::pair<std::string, std::string>> used;
};

using Backends = ::testing::Types<MemoryBackend, SecretServiceBackend>;
struct BackendName {
    template <typename Backend>
    static std::string GetName(int) { return Backend::name; }
};
TYPED_TEST_SUITE(LinkIdentityStoreOnBackend, Backends, BackendName);

TYPED_TEST(LinkIdentityStoreOnBackend, FirstLaunchCreatesTheIdentityAndLaterLaunchesFindIt) {
    auto store = this->store("first");
    EXPECT_EQ(store.load(), std::nullopt);

    const LinkIdentity created = store.loadOrCreate();
    EXPECT_EQ(this->storedData(store), created.rawPrivateKey());
    EXPECT_EQ(store.loadOrCreate().publicKey(), created.publicKey());

    // A later launch: a new store, and for the keyring a new connection to it.
    std::shared_ptr<kc::Keychain> keychain = this->keychain;
    if constexpr (std::is_same_v<TypeParam, SecretServiceBackend>) keychain = TypeParam::make();
    LinkIdentityStore relaunched(store.service(), store.account(), keychain);
    ASSERT_TRUE(relaunched.load());
    EXPECT_EQ(relaunched.load()->publicKey(), created.publicKey());
}

TYPED_TEST(LinkIdentityStoreOnBackend, AnItemThatHoldsNoKeyIsReplacedByANewIdentity) {
    for (std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{31}, std::size_t{33}}) {
        SCOPED_TRACE(size);
        auto store = this->store("corrupt");
        ASSERT_EQ(this->keychain->addGenericPassword(store.service(), store.account(), Bytes(size, 0xAB)),
                  kc::status::success);
        EXPECT_EQ(store.load(), std::nullopt);

        const LinkIdentity replacement = store.loadOrCreate();
        EXPECT_EQ(this->storedData(store), replacement.rawPrivateKey());
        ASSERT_TRUE(store.load());
        EXPECT_EQ(store.load()->publicKey(), replacement.publicKey());
    }
}

TYPED_TEST(LinkIdentityStoreOnBackend, SaveReplacesTheStoredIdentity) {
    auto store = this->store("save");
    const LinkIdentity a, b;
    store.save(a);
    store.save(b);
    EXPECT_EQ(this->storedData(store), b.rawPrivateKey());
    EXPECT_EQ(store.loadOrCreate().publicKey(), b.publicKey());
    // Removing the one item leaves nothing behind.
    EXPECT_EQ(this->keychain->deleteGenericPassword(store.service(), store.account()), kc::status::success);
    EXPECT_EQ(this->keychain->findGenericPassword(store.service(), store.account()).status, kc::status::itemNotFound);
}

TYPED_TEST(LinkIdentityStoreOnBackend, AccountsKeepIndependentIdentities) {
    auto first = this->store("accounts", "identity");
    LinkIdentityStore second(first.service(), "other", this->keychain);
    this->used.emplace_back(first.service(), "other");

    const auto firstKey = first.loadOrCreate().publicKey();
    const auto secondKey = second.loadOrCreate().publicKey();
    EXPECT_NE(firstKey, secondKey);
    EXPECT_EQ(first.loadOrCreate().publicKey(), firstKey);
    EXPECT_EQ(second.loadOrCreate().publicKey(), secondKey);
}

// A name the keychain cannot address is a keychain failure, not a missing item.
TYPED_TEST(LinkIdentityStoreOnBackend, AnUnaddressableItemIsAFailureNotAFirstLaunch) {
    LinkIdentityStore store(std::string("com.vextor82.orvane\0link", 24), "identity", this->keychain);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(keychainFailure([&] { store.loadOrCreate(); }), kc::status::invalidParameter);
    EXPECT_EQ(keychainFailure([&] { store.save(LinkIdentity()); }), kc::status::invalidParameter);
}

// Failure statuses, injected into the in-memory keychain.
class LinkIdentityStoreFailures : public ::testing::Test {
protected:
    using Op = kc::MemoryKeychain::Operation;
    std::shared_ptr<kc::MemoryKeychain> keychain = std::make_shared<kc::MemoryKeychain>();
    LinkIdentityStore store{"com.vextor82.orvane.link", "identity", keychain};
};

// A keychain that cannot be read may still hold the identity every phone knows:
// loadOrCreate reports it and touches nothing, so the identity is there again
// once the keychain answers.
TEST_F(LinkIdentityStoreFailures, AFailedReadNeverReplacesTheStoredIdentity) {
    const LinkIdentity stored = store.loadOrCreate();
    for (kc::Status status : {kc::status::locked, kc::status::unavailable, kc::status::failed,
                              kc::status::invalidParameter, kc::Status{-99}}) {
        SCOPED_TRACE(status);
        keychain->setFailure(Op::find, status);
        EXPECT_EQ(store.load(), std::nullopt);
        EXPECT_EQ(keychainFailure([&] { store.loadOrCreate(); }), status);
        keychain->setFailure(Op::find, std::nullopt);

        EXPECT_EQ(keychain->itemCount(), 1u);
        ASSERT_TRUE(store.load());
        EXPECT_EQ(store.load()->rawPrivateKey(), stored.rawPrivateKey());
    }
}

TEST_F(LinkIdentityStoreFailures, AFailedAddIsThrownWithItsStatus) {
    for (kc::Status status : {kc::status::locked, kc::status::failed, kc::Status{-99}}) {
        SCOPED_TRACE(status);
        keychain->setFailure(Op::add, status);
        EXPECT_EQ(keychainFailure([&] { store.save(LinkIdentity()); }), status);
        EXPECT_EQ(keychainFailure([&] { store.loadOrCreate(); }), status);
        EXPECT_EQ(keychain->itemCount(), 0u);
    }
    // The identity made by a failed loadOrCreate was discarded: the next one is new
    // and is the one stored.
    keychain->setFailure(Op::add, std::nullopt);
    const LinkIdentity created = store.loadOrCreate();
    EXPECT_EQ(store.load(), created);
}

TEST_F(LinkIdentityStoreFailures, AFailingDeleteAloneChangesNothing) {
    keychain->setFailure(Op::remove, kc::status::failed);
    // Nothing to replace: the add stores the identity.
    const LinkIdentity a;
    store.save(a);
    EXPECT_EQ(store.load(), a);
    // An item the delete could not remove stays as it was; the add reports the duplicate.
    EXPECT_EQ(keychainFailure([&] { store.save(LinkIdentity()); }), kc::status::duplicateItem);
    EXPECT_EQ(store.load(), a);
}

// The real backend with no keychain to reach: a failure, not a first launch.
// Runs in a fresh process: libsecret keeps its bus connection for the life of
// the process.
TEST(LinkIdentityStoreDeathTest, AnUnreachableKeyringIsAFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
            LinkIdentityStore store("com.vextor82.orvane.link", "identity",
                                    std::make_shared<kc::SecretServiceKeychain>(
                                        kc::SecretServiceKeychain::Collection::session));
            const bool loaded = store.load().has_value();
            kc::Status thrown = 0;
            try {
                store.loadOrCreate();
            } catch (const LinkIdentityStoreError& error) {
                thrown = error.status();
            }
            std::fprintf(stderr, "loaded %d thrown %d\n", loaded, thrown);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "loaded 0 thrown -4");
}

}  // namespace
}  // namespace orvane::link

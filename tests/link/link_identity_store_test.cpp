#include "link/link_identity_store.hpp"

#include "platform/keychain/keychain_backends.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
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

// A keychain whose calls wait until the test lets them go, as a stalled keyring
// daemon's do; counts what reached it.
class StalledKeychain final : public kc::Keychain {
public:
    kc::FoundItem findGenericPassword(std::string_view, std::string_view) override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return isReleased_; });
        return {kc::status::itemNotFound, {}};
    }
    kc::Status deleteGenericPassword(std::string_view, std::string_view) override { return kc::status::itemNotFound; }
    kc::Status addGenericPassword(std::string_view, std::string_view, ByteView) override {
        ++adds;
        return kc::status::success;
    }
    void release() {
        std::lock_guard lock(mutex_);
        isReleased_ = true;
        released_.notify_all();
    }
    std::atomic<int> adds = 0;

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool isReleased_ = false;
};

// Start-up waits a bounded time: a stalled keychain gives a fresh key for the
// run, with a line that says why, and when it answers later nothing is stored
// behind the app's back. A failing keychain gives a fresh key too, and a working
// one the stored identity.
TEST(LinkIdentityStoreStartup, AStalledOrFailingKeychainGivesAFreshKeyForTheRun) {
    oslog::ScopedLogCapture capture;
    auto stalled = std::make_shared<StalledKeychain>();
    const LinkIdentityStore store("com.vextor82.orvane.link", "identity", stalled);
    const auto started = std::chrono::steady_clock::now();
    store.loadOrCreateForStartup(std::chrono::milliseconds(200));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(capture.sink().contains(
        "the keychain did not answer within 200 ms — using a fresh key for this run, not stored"));
    stalled->release();
    // Held by the test and by its store; the thread's copy goes when the thread ends.
    for (int n = 0; n < 1000 && stalled.use_count() > 2; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stalled.use_count(), 2) << "the keychain's thread never ended";
    EXPECT_EQ(stalled->adds, 0);

    auto memory = std::make_shared<kc::MemoryKeychain>();
    const LinkIdentityStore working("com.vextor82.orvane.link", "identity", memory);
    const LinkIdentity stored = working.loadOrCreate();
    EXPECT_EQ(working.loadOrCreateForStartup(), stored);
    memory->setFailure(kc::MemoryKeychain::Operation::find, kc::status::locked);
    EXPECT_NE(working.loadOrCreateForStartup(), stored);
    EXPECT_TRUE(capture.sink().contains(
        "the keychain failed with status -5 — using a fresh key for this run, not stored"));
    memory->setFailure(kc::MemoryKeychain::Operation::find, std::nullopt);
    EXPECT_EQ(working.load(), stored);
}

// Locks the keyring's default collection through the Secret Service's Lock
// method; the collection's path, empty on failure.
std::string lockDefaultCollection() {
    GDBusConnection* bus = kc::testing::sessionBus();
    if (!bus) return {};
    std::string path;
    if (auto alias = kc::testing::call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                       g_variant_new("(s)", "default"), "(o)")) {
        const char* collection = nullptr;
        g_variant_get(alias.get(), "(&o)", &collection);
        const char* objects[] = {collection};
        if (kc::testing::call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                              g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), "(aoo)")) {
            path = collection;
        }
    }
    g_object_unref(bus);
    return path;
}

// A locked collection is reported as locked, not as a missing item, so the
// identity it holds is neither deleted nor replaced. Runs only against the
// throwaway keyring of scripts/test-services: the default collection stays
// locked afterwards (nothing else uses it there), and a later run finds the
// item of this one, under its fixed name, still locked.
TEST(LinkIdentityStoreLocked, ALockedCollectionKeepsItsIdentity) {
    const char* privateKeyring = std::getenv("ORVANE_PRIVATE_KEYRING");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!privateKeyring || !bus || std::string_view(privateKeyring) != bus) {
        GTEST_SKIP() << "needs the throwaway keyring of scripts/test-services: it locks the default collection";
    }
    auto keychain = std::make_shared<kc::SecretServiceKeychain>(kc::SecretServiceKeychain::Collection::userDefault);
    const LinkIdentityStore store("com.vextor82.orvane.test.locked-collection", "identity", keychain);
    const auto before = keychain->findGenericPassword(store.service(), store.account());
    if (before.status != kc::status::locked) {
        ASSERT_NE(before.status, kc::status::unavailable);
        if (before.status == kc::status::itemNotFound) store.save(LinkIdentity());
        ASSERT_FALSE(lockDefaultCollection().empty());
    }

    EXPECT_EQ(keychain->findGenericPassword(store.service(), store.account()), (kc::FoundItem{kc::status::locked, {}}));
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(keychainFailure([&] { store.loadOrCreate(); }), kc::status::locked);
    // Still there, still locked.
    EXPECT_EQ(keychain->findGenericPassword(store.service(), store.account()).status, kc::status::locked);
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

// What the identity store relies on, run against both backends alike.

#include "keychain_backends.hpp"

#include <set>
#include <utility>

namespace orvane::platform::keychain::testing {
namespace {

template <typename Backend>
class KeychainContract : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Backend::available()) GTEST_SKIP() << noBusMessage;
        keychain_ = Backend::make();
        service_ = uniqueService(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        if (!keychain_) return;
        for (const auto& [service, account] : used_) keychain_->deleteGenericPassword(service, account);
    }

    Status add(const std::string& service, const std::string& account, ByteView data) {
        used_.emplace(service, account);
        return keychain_->addGenericPassword(service, account, data);
    }

    std::unique_ptr<Keychain> keychain_;
    std::string service_;
    std::set<std::pair<std::string, std::string>> used_;
};

struct BackendName {
    template <typename Backend>
    static std::string GetName(int) { return Backend::name; }
};
using Backends = ::testing::Types<MemoryBackend, SecretServiceBackend>;
TYPED_TEST_SUITE(KeychainContract, Backends, BackendName);

TYPED_TEST(KeychainContract, AddFindDuplicateDeleteNotFound) {
    auto& keychain = *this->keychain_;
    const auto& service = this->service_;
    // Opaque bytes: zeros inside and at both ends, bytes that are not UTF-8.
    const Bytes secret{0x00, 0xFF, 0x00, 0x80, 0xC3, 0x28, 0x0A, 0x00};

    EXPECT_EQ(keychain.findGenericPassword(service, "identity"), (FoundItem{status::itemNotFound, {}}));
    EXPECT_EQ(this->add(service, "identity", secret), status::success);
    EXPECT_EQ(keychain.findGenericPassword(service, "identity"), (FoundItem{status::success, secret}));

    // A second add is refused and the first item stays as it was.
    EXPECT_EQ(this->add(service, "identity", Bytes(32, 0x11)), status::duplicateItem);
    EXPECT_EQ(keychain.findGenericPassword(service, "identity"), (FoundItem{status::success, secret}));

    EXPECT_EQ(keychain.deleteGenericPassword(service, "identity"), status::success);
    EXPECT_EQ(keychain.findGenericPassword(service, "identity"), (FoundItem{status::itemNotFound, {}}));
    EXPECT_EQ(keychain.deleteGenericPassword(service, "identity"), status::itemNotFound);

    // After a delete the same item can be added again.
    EXPECT_EQ(this->add(service, "identity", Bytes(32, 0x22)), status::success);
    EXPECT_EQ(keychain.findGenericPassword(service, "identity"), (FoundItem{status::success, Bytes(32, 0x22)}));
}

TYPED_TEST(KeychainContract, ServiceAndAccountTogetherAddressAnItem) {
    auto& keychain = *this->keychain_;
    const auto& service = this->service_;
    const std::string otherService = service + ".other";
    ASSERT_EQ(this->add(service, "a", Bytes{1}), status::success);
    ASSERT_EQ(this->add(service, "b", Bytes{2}), status::success);
    ASSERT_EQ(this->add(otherService, "a", Bytes{3}), status::success);
    EXPECT_EQ(keychain.findGenericPassword(service, "a").data, Bytes{1});
    EXPECT_EQ(keychain.findGenericPassword(service, "b").data, Bytes{2});
    EXPECT_EQ(keychain.findGenericPassword(otherService, "a").data, Bytes{3});
    // A prefix of a name is another name.
    EXPECT_EQ(keychain.findGenericPassword(service, "").status, status::itemNotFound);

    EXPECT_EQ(keychain.deleteGenericPassword(service, "a"), status::success);
    EXPECT_EQ(keychain.findGenericPassword(service, "b").data, Bytes{2});
    EXPECT_EQ(keychain.findGenericPassword(otherService, "a").data, Bytes{3});
}

// A NUL would cut the name short and address another item; D-Bus carries only UTF-8.
TYPED_TEST(KeychainContract, NamesThatCannotBeStoredAreRefused) {
    auto& keychain = *this->keychain_;
    const auto& service = this->service_;
    ASSERT_EQ(this->add(service, "id", Bytes{1}), status::success);
    const std::string withNul = std::string("id") + '\0' + "x";
    const std::string notUtf8 = "id\xC3\x28";
    for (const auto& [s, a] : {std::pair{service, withNul}, std::pair{service, notUtf8}, std::pair{service + '\0', std::string("id")}}) {
        EXPECT_EQ(keychain.findGenericPassword(s, a), (FoundItem{status::invalidParameter, {}}));
        EXPECT_EQ(keychain.addGenericPassword(s, a, Bytes{2}), status::invalidParameter);
        EXPECT_EQ(keychain.deleteGenericPassword(s, a), status::invalidParameter);
    }
    EXPECT_EQ(keychain.findGenericPassword(service, "id"), (FoundItem{status::success, Bytes{1}}));
}

}  // namespace
}  // namespace orvane::platform::keychain::testing

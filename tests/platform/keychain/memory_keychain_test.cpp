#include "platform/keychain/memory_keychain.hpp"

#include "keychain_backends.hpp"

#include <gtest/gtest.h>

namespace orvane::platform::keychain {
namespace {

using Operation = MemoryKeychain::Operation;

// An injected failure makes just that operation return the status, with no
// effect on the items, until it is cleared.
TEST(MemoryKeychain, InjectedFailuresPerOperation) {
    MemoryKeychain keychain;
    ASSERT_EQ(keychain.addGenericPassword("svc", "old", Bytes{1}), status::success);

    keychain.setFailure(Operation::add, -61);
    EXPECT_EQ(keychain.addGenericPassword("svc", "new", Bytes{2}), -61);
    EXPECT_EQ(keychain.findGenericPassword("svc", "new").status, status::itemNotFound);
    EXPECT_EQ(keychain.findGenericPassword("svc", "old"), (FoundItem{status::success, Bytes{1}}));
    keychain.setFailure(Operation::add, std::nullopt);
    EXPECT_EQ(keychain.addGenericPassword("svc", "new", Bytes{2}), status::success);

    keychain.setFailure(Operation::find, status::locked);
    EXPECT_EQ(keychain.findGenericPassword("svc", "old"), (FoundItem{status::locked, {}}));
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "new"), status::success);
    keychain.setFailure(Operation::find, std::nullopt);

    keychain.setFailure(Operation::remove, status::failed);
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "old"), status::failed);
    EXPECT_EQ(keychain.itemCount(), 1u);
    EXPECT_EQ(keychain.findGenericPassword("svc", "old"), (FoundItem{status::success, Bytes{1}}));
    // The add still sees the item that the failed delete left.
    EXPECT_EQ(keychain.addGenericPassword("svc", "old", Bytes{3}), status::duplicateItem);
}

}  // namespace
}  // namespace orvane::platform::keychain

// The identity item's data comes from the keyring, another process. Whatever it
// holds, the store loads it only when it is a 32-byte key, and loadOrCreate
// returns the stored key or replaces the item with a new 32-byte key it returns.
#include "link/link_identity_store.hpp"
#include "platform/keychain/memory_keychain.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    const ByteView item(data, size);
    auto keychain = std::make_shared<keychain::MemoryKeychain>();
    if (keychain->addGenericPassword("com.vextor82.orvane.link", "identity", item) != keychain::status::success) {
        __builtin_trap();
    }
    const link::LinkIdentityStore store("com.vextor82.orvane.link", "identity", keychain);

    const auto loaded = store.load();
    if (loaded.has_value() != (size == 32)) __builtin_trap();
    if (loaded && loaded->rawPrivateKey() != Bytes(item.begin(), item.end())) __builtin_trap();

    const auto identity = store.loadOrCreate();
    const auto stored = keychain->findGenericPassword("com.vextor82.orvane.link", "identity");
    if (stored.status != keychain::status::success || stored.data != identity.rawPrivateKey()) __builtin_trap();
    if (size == 32 && stored.data != Bytes(item.begin(), item.end())) __builtin_trap();
    if (keychain->itemCount() != 1) __builtin_trap();
    return 0;
}

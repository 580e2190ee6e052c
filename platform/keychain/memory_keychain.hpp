#pragma once
// Keychain items in memory, for tests; thread safe. Each operation can be made
// to fail with a chosen status, and then changes nothing.

#include "platform/keychain/keychain.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvane::platform::keychain {

class MemoryKeychain : public Keychain {
public:
    enum class Operation { find, remove, add };

    FoundItem findGenericPassword(std::string_view service, std::string_view account) override;
    Status deleteGenericPassword(std::string_view service, std::string_view account) override;
    Status addGenericPassword(std::string_view service, std::string_view account, ByteView data) override;

    // From now on the operation returns this status; absent makes it work again.
    void setFailure(Operation operation, std::optional<Status> status);
    // Every stored item, whatever its service and account.
    std::size_t itemCount() const;

private:
    using Key = std::pair<std::string, std::string>;

    mutable std::mutex mutex_;
    std::map<Key, Bytes> items_;
    std::map<Operation, Status> failures_;
};

}  // namespace orvane::platform::keychain

namespace orvane {
namespace keychain = platform::keychain;
}

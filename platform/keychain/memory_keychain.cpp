#include "platform/keychain/memory_keychain.hpp"

namespace orvane::platform::keychain {

FoundItem MemoryKeychain::findGenericPassword(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.find(Operation::find); failure != failures_.end()) return {failure->second, {}};
    if (!isValidItemName(service) || !isValidItemName(account)) return {status::invalidParameter, {}};
    auto item = items_.find(Key(service, account));
    if (item == items_.end()) return {status::itemNotFound, {}};
    return {status::success, item->second};
}

Status MemoryKeychain::deleteGenericPassword(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.find(Operation::remove); failure != failures_.end()) return failure->second;
    if (!isValidItemName(service) || !isValidItemName(account)) return status::invalidParameter;
    return items_.erase(Key(service, account)) == 1 ? status::success : status::itemNotFound;
}

Status MemoryKeychain::addGenericPassword(std::string_view service, std::string_view account, ByteView data) {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.find(Operation::add); failure != failures_.end()) return failure->second;
    if (!isValidItemName(service) || !isValidItemName(account)) return status::invalidParameter;
    auto [item, inserted] = items_.try_emplace(Key(service, account), data.begin(), data.end());
    return inserted ? status::success : status::duplicateItem;
}

void MemoryKeychain::setFailure(Operation operation, std::optional<Status> status) {
    std::lock_guard lock(mutex_);
    if (status) {
        failures_[operation] = *status;
    } else {
        failures_.erase(operation);
    }
}

std::size_t MemoryKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace orvane::platform::keychain

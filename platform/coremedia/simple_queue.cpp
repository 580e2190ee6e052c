#include "platform/coremedia/simple_queue.hpp"

#include <algorithm>

namespace orvane::platform::coremedia {

SimpleQueue::SimpleQueue(std::int32_t capacity) : capacity_(std::max<std::int32_t>(capacity, 0)) {}

std::int32_t SimpleQueue::getCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(entries_.size());
}

SimpleQueue::Status SimpleQueue::enqueue(SampleBufferRef element) {
    if (!element) return noElement;
    std::lock_guard lock(mutex_);
    if (invalidated_) return queueInvalidated;
    if (static_cast<std::int32_t>(entries_.size()) >= capacity_) return queueFull;
    entries_.push_back(std::move(element));
    return ok;
}

SampleBufferRef SimpleQueue::dequeue() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return nullptr;
    auto first = std::move(entries_.front());
    entries_.pop_front();
    return first;
}

SampleBufferRef SimpleQueue::head() const {
    std::lock_guard lock(mutex_);
    return entries_.empty() ? nullptr : entries_.front();
}

void SimpleQueue::invalidate() {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
}

bool SimpleQueue::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
}

SampleBufferRef SimpleQueue::take(const SampleBuffer* element) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.get() == element; });
    if (it == entries_.end()) return nullptr;
    auto taken = std::move(*it);
    entries_.erase(it);
    return taken;
}

std::deque<SampleBufferRef> SimpleQueue::takeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
}

}  // namespace orvane::platform::coremedia

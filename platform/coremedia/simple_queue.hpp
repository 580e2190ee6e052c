#pragma once
// A bounded first-in first-out queue of sample buffers with its count and capacity.
// Holding an entry is holding one reference to the sample buffer. A queue can be
// invalidated (its consumer went away): it then refuses every enqueue. Thread safe.
//
// The camera bus's sink queue derives from it: there an entry stays counted until
// the consumer in the other process took it or refused it.

#include "platform/coremedia/sample_buffer.hpp"
#include "platform/corevideo/pixel_buffer.hpp"

#include <cstdint>
#include <deque>
#include <mutex>

namespace orvane::platform::coremedia {

class SimpleQueue {
public:
    using Status = std::int32_t;
    static constexpr Status ok = 0;
    static constexpr Status queueFull = corevideo::fourCharCode("full");
    static constexpr Status queueInvalidated = corevideo::fourCharCode("stop");
    static constexpr Status noElement = corevideo::fourCharCode("nope");

    explicit SimpleQueue(std::int32_t capacity);
    virtual ~SimpleQueue() = default;
    SimpleQueue(const SimpleQueue&) = delete;
    SimpleQueue& operator=(const SimpleQueue&) = delete;

    std::int32_t getCount() const;
    std::int32_t getCapacity() const { return capacity_; }

    // ok: the queue now holds one reference. queueFull, queueInvalidated or noElement
    // (a null buffer): nothing is kept, the caller's reference is untouched.
    virtual Status enqueue(SampleBufferRef element);
    // The oldest entry (taken off), or nullptr when empty.
    SampleBufferRef dequeue();
    SampleBufferRef head() const;

    void invalidate();
    bool isInvalidated() const;

protected:
    // Takes off the oldest entry that is element and hands its reference over (nullptr
    // when it is not queued), so the reference dies outside the queue's lock.
    SampleBufferRef take(const SampleBuffer* element);
    // Empties the queue; the references are handed to the caller so they die outside the lock.
    std::deque<SampleBufferRef> takeAll();

private:
    const std::int32_t capacity_;
    mutable std::mutex mutex_;
    std::deque<SampleBufferRef> entries_;
    bool invalidated_ = false;
};

}  // namespace orvane::platform::coremedia

#pragma once
// An unbounded, ordered, multi-thread safe stream of events from one producer
// side to one consumer. The notifier fires when the queue goes from empty to
// non-empty, so at most one wake-up is pending; after finish() later events are
// dropped, as a stream whose consumer ended drops them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace orvane::platform::dispatch {

template <typename T>
class EventStream {
public:
    void yield(T event) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            const bool wasEmpty = queue_.empty();
            queue_.push_back(std::move(event));
            if (wasEmpty) notify = notifier_;
        }
        ready_.notify_all();
        if (notify) notify();
    }

    // Blocks until an event arrives, the timeout passes (absent) or the stream is finished.
    std::optional<T> next(std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) {
        std::unique_lock lock(mutex_);
        auto has = [&] { return !queue_.empty() || finished_; };
        if (timeout == std::chrono::milliseconds::max()) ready_.wait(lock, has);
        else if (!ready_.wait_for(lock, timeout, has)) return std::nullopt;
        return popLocked();
    }

    std::optional<T> tryNext() {
        std::lock_guard lock(mutex_);
        return popLocked();
    }

    template <typename F>
    void drain(F&& handle) {
        while (auto e = tryNext()) handle(std::move(*e));
    }

    void setNotifier(std::function<void()> notifier) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            notifier_ = std::move(notifier);
            if (!queue_.empty()) notify = notifier_;
        }
        if (notify) notify();
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            queue_.clear();
        }
        ready_.notify_all();
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    std::optional<T> popLocked() {
        if (queue_.empty()) return std::nullopt;
        T e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    std::function<void()> notifier_;
    bool finished_ = false;
};

}  // namespace orvane::platform::dispatch

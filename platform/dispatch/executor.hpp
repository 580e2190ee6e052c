#pragma once
// How a serialized service reaches time: post work, run work after a delay,
// read the clock. Production runs on a SerialQueue's io_context with steady
// timers; tests run a ManualExecutor whose virtual time moves only when told.

#include "platform/dispatch/clock.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::platform::dispatch {

class SerialQueue;

// A stored, cancellable delayed job. Cancelling during or after the wait means
// the job never runs; a default-constructed Task is empty.
class Task {
public:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        std::function<void()> onCancel;  // stops the underlying timer early
    };

    Task() = default;
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void cancel();
    bool isCancelled() const;
    bool isEmpty() const { return !state_; }

private:
    std::shared_ptr<State> state_;
};

class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> job) = 0;
    // Runs job once the delay has passed, unless the returned task was cancelled first.
    virtual Task after(Clock::Duration delay, std::function<void()> job) = 0;
    virtual Clock::Instant now() const = 0;
};

// Steady timers on a SerialQueue: every job runs on the queue's thread.
class QueueExecutor final : public Executor {
public:
    explicit QueueExecutor(SerialQueue& queue) : queue_(queue) {}
    void post(std::function<void()> job) override;
    Task after(Clock::Duration delay, std::function<void()> job) override;
    Clock::Instant now() const override { return std::chrono::steady_clock::now(); }

private:
    SerialQueue& queue_;
};

// Virtual time for tests. Nothing runs until the test calls runUntilIdle() or
// advance(); due jobs run in time order, FIFO among equal times, and jobs that
// they post or schedule within the window run in the same call.
class ManualExecutor final : public Executor {
public:
    explicit ManualExecutor(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>())
        : clock_(std::move(clock)) {}

    void post(std::function<void()> job) override;
    Task after(Clock::Duration delay, std::function<void()> job) override;
    Clock::Instant now() const override { return clock_->now(); }

    // Runs everything due now (including what those jobs post), without moving time.
    void runUntilIdle();
    // Moves time forward by `by`, running each job at its due time.
    void advance(Clock::Duration by);
    // Moves time to the next pending job's due time and runs what is due then;
    // false when nothing is pending.
    bool runNext();
    std::size_t pendingCount() const;
    const std::shared_ptr<ManualClock>& clock() const { return clock_; }

private:
    struct Job {
        std::function<void()> run;
        std::shared_ptr<Task::State> task;  // absent for posted jobs
    };
    bool runOneDue(Clock::Instant limit);

    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::uint64_t nextSequence_ = 0;
    std::map<std::pair<Clock::Instant, std::uint64_t>, Job> jobs_;
};

}  // namespace orvane::platform::dispatch

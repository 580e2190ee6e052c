#include "platform/dispatch/executor.hpp"

#include "platform/dispatch/serial_queue.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace orvane::platform::dispatch {

void Task::cancel() {
    if (!state_) return;
    std::function<void()> stop;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        stop = std::move(state_->onCancel);
        state_->onCancel = nullptr;
    }
    if (stop) stop();
}

bool Task::isCancelled() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

namespace {
bool cancelledState(const std::shared_ptr<Task::State>& state) {
    std::lock_guard lock(state->mutex);
    return state->cancelled;
}
}  // namespace

void QueueExecutor::post(std::function<void()> job) { queue_.post(std::move(job)); }

Task QueueExecutor::after(Clock::Duration delay, std::function<void()> job) {
    auto state = std::make_shared<Task::State>();
    auto timer = std::make_shared<asio::steady_timer>(queue_.context(), delay);
    {
        std::lock_guard lock(state->mutex);
        // The timer lives on the queue's thread; cancel from any thread by posting.
        state->onCancel = [&context = queue_.context(), weak = std::weak_ptr(timer)] {
            asio::post(context, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        };
    }
    // An expired timer's handler may already be queued when cancel() runs, so the
    // handler checks the flag as well as the error code.
    timer->async_wait([timer, state, job = std::move(job)](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted || cancelledState(state)) return;
        {
            std::lock_guard lock(state->mutex);
            state->onCancel = nullptr;
        }
        job();
    });
    return Task(state);
}

void ManualExecutor::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.emplace(std::pair{clock_->now(), nextSequence_++}, Job{std::move(job), nullptr});
}

Task ManualExecutor::after(Clock::Duration delay, std::function<void()> job) {
    auto state = std::make_shared<Task::State>();
    std::lock_guard lock(mutex_);
    jobs_.emplace(std::pair{clock_->now() + delay, nextSequence_++}, Job{std::move(job), state});
    return Task(state);
}

bool ManualExecutor::runOneDue(Clock::Instant limit) {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        auto it = jobs_.begin();
        if (it->first.first > limit) return false;
        if (it->first.first > clock_->now()) clock_->set(it->first.first);
        job = std::move(it->second);
        jobs_.erase(it);
    }
    if (!job.task || !cancelledState(job.task)) job.run();
    return true;
}

void ManualExecutor::runUntilIdle() {
    while (runOneDue(clock_->now())) {
    }
}

void ManualExecutor::advance(Clock::Duration by) {
    const auto target = clock_->now() + by;
    while (runOneDue(target)) {
    }
    clock_->set(target);
}

bool ManualExecutor::runNext() {
    Clock::Instant due;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        due = std::max(jobs_.begin()->first.first, clock_->now());
    }
    while (runOneDue(due)) {
    }
    return true;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace orvane::platform::dispatch

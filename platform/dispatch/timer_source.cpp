#include "platform/dispatch/timer_source.hpp"

#include "platform/dispatch/serial_queue.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <mutex>

namespace orvane::platform::dispatch {

using SteadyInstant = std::chrono::steady_clock::time_point;

struct TimerSource::State {
    explicit State(asio::io_context& context) : timer(context) {}

    asio::steady_timer timer;  // used on the queue's thread only
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::function<void()> handler;
    Clock::Duration deadline{0};
    Clock::Duration interval{0};
    bool resumed = false;
    std::uint64_t generation = 0;  // bumped by every (re)arming, so a stale wait does nothing

    // On the queue: waits for due, then fires and re-arms on the grid.
    static void arm(const std::shared_ptr<State>& self, SteadyInstant due, std::uint64_t generation) {
        if (self->cancelled) return;
        self->timer.expires_at(due);
        self->timer.async_wait([self, due, generation](const std::error_code& ec) {
            if (ec || self->cancelled) return;
            std::function<void()> handler;
            Clock::Duration interval;
            {
                std::lock_guard lock(self->mutex);
                if (generation != self->generation) return;
                handler = self->handler;
                interval = self->interval;
            }
            if (interval > Clock::Duration::zero()) {
                // Expirations the queue was too busy for are folded into this call.
                auto next = due + interval;
                const auto now = std::chrono::steady_clock::now();
                if (next <= now) next += ((now - next) / interval + 1) * interval;
                arm(self, next, generation);
            }
            if (handler) handler();
        });
    }
};

TimerSource::TimerSource(SerialQueue& queue) : queue_(queue), state_(std::make_shared<State>(queue.context())) {}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::schedule(Clock::Duration deadline, Clock::Duration interval, Clock::Duration /*leeway*/) {
    const auto due = std::chrono::steady_clock::now() + deadline;
    std::uint64_t generation;
    {
        std::lock_guard lock(state_->mutex);
        state_->deadline = deadline;
        state_->interval = interval;
        if (!state_->resumed) return;
        generation = ++state_->generation;
    }
    asio::post(queue_.context(), [state = state_, due, generation] { State::arm(state, due, generation); });
}

void TimerSource::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void TimerSource::resume() {
    SteadyInstant due;
    std::uint64_t generation;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->resumed) return;
        state_->resumed = true;
        due = std::chrono::steady_clock::now() + state_->deadline;
        generation = ++state_->generation;
    }
    asio::post(queue_.context(), [state = state_, due, generation] { State::arm(state, due, generation); });
}

void TimerSource::cancel() {
    if (state_->cancelled.exchange(true)) return;
    auto stop = [state = state_] { state->timer.cancel(); };
    if (queue_.isCurrent()) stop();
    else asio::post(queue_.context(), std::move(stop));
}

bool TimerSource::isCancelled() const { return state_->cancelled; }

}  // namespace orvane::platform::dispatch

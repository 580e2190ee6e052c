#pragma once
// A repeating timer whose handler runs on a serial queue: a first deadline, then an
// interval. The leeway is accepted and not needed (the timer fires as soon as it is
// due). When the queue was too busy to run the handler for several expirations, they
// coalesce into one call, and the next deadline stays on the original grid.
//
// Every method may be called from any thread. After cancel() has run on the queue no
// handler call starts; cancelled from another thread, a call already running finishes.
// Destroying the source cancels it. The queue must outlive the source.

#include "platform/dispatch/clock.hpp"

#include <functional>
#include <memory>

namespace orvane::platform::dispatch {

class SerialQueue;

class TimerSource {
public:
    explicit TimerSource(SerialQueue& queue);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // deadline: from now until the first firing; interval: between firings (zero or
    // negative: fire once). Takes effect at resume(); later calls reschedule.
    void schedule(Clock::Duration deadline, Clock::Duration interval, Clock::Duration leeway = {});
    void setEventHandler(std::function<void()> handler);
    // Starts the timer (once; later calls do nothing).
    void resume();
    void cancel();
    bool isCancelled() const;

private:
    struct State;
    SerialQueue& queue_;
    std::shared_ptr<State> state_;
};

}  // namespace orvane::platform::dispatch

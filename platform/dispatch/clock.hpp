#pragma once
// The continuous clock behind every timer and age check. Production code reads
// SteadyClock; tests drive a ManualClock. Wall time is never used for timers.

#include <atomic>
#include <chrono>
#include <memory>

namespace orvane::platform::dispatch {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    static std::shared_ptr<Clock> shared();
};

// Time stands still until a test moves it. Thread safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
    Instant now() const override { return Instant{Duration{now_.load()}}; }
    void advance(Duration by) { now_.fetch_add(by.count()); }
    void set(Instant to) { now_.store(to.time_since_epoch().count()); }

private:
    std::atomic<Duration::rep> now_;
};

inline std::shared_ptr<Clock> SteadyClock::shared() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

// Seconds as a double, the unit the protocol's timers are written in.
inline double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }
inline Clock::Duration fromSeconds(double s) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

}  // namespace orvane::platform::dispatch

namespace orvane {
namespace dispatch = platform::dispatch;
}

#pragma once
// Throttles repeated work and log lines: opens on the first tick and then on
// every n-th tick after it.

#include <cstdint>

namespace orvane::link {

class PeriodicGate {
public:
    // An interval below 2 opens on every tick.
    explicit PeriodicGate(std::int64_t every) : interval_(every >= 2 ? every : 1) {}

    // True when this tick opens the gate (ticks 1, 1 + n, 1 + 2n, ...).
    bool tick() {
        const bool open = count_ % interval_ == 0;
        ++count_;
        return open;
    }

    // The next tick opens again; the interval stays.
    void reset() { count_ = 0; }

    std::int64_t interval() const { return interval_; }

    bool operator==(const PeriodicGate&) const = default;

private:
    std::int64_t interval_;
    std::int64_t count_ = 0;
};

}  // namespace orvane::link

#pragma once
// The rate and change filter for swept slider values: a value goes through at most once
// per 33 ms, and only when it differs noticeably from the last value that went through
// or was stamped. A slider's final value is always sent and stamps the throttle, so a
// late sweep right after the release is not sent after it.
//
// Times are readings of the monotonic clock: a wall clock set back would hold every
// sweep back until it caught up again.

#include "platform/dispatch/clock.hpp"

#include <functional>
#include <optional>
#include <utility>

namespace orvane::app {

template <typename T>
class SweepThrottle {
public:
    using Instant = dispatch::Clock::Instant;
    // Called as (last value let through or stamped, candidate): true when the candidate
    // is too close to be worth sending.
    using NegligibleChange = std::function<bool(const T& last, const T& candidate)>;

    static constexpr double minimumIntervalSeconds = 0.033;

    explicit SweepThrottle(NegligibleChange isNegligibleChange) : isNegligibleChange_(std::move(isNegligibleChange)) {}

    // The candidate when it is let through (and stamped), absent when held back.
    std::optional<T> offer(T candidate, Instant now) {
        if (lastSentAt_ && dispatch::seconds(now - *lastSentAt_) < minimumIntervalSeconds) return std::nullopt;
        if (lastSentValue_ && isNegligibleChange_(*lastSentValue_, candidate)) return std::nullopt;
        stamp(candidate, now);
        return candidate;
    }

    // Records a value as sent now, with no test.
    void stamp(T value, Instant now) {
        lastSentAt_ = now;
        lastSentValue_ = std::move(value);
    }

    const std::optional<Instant>& lastSentAt() const { return lastSentAt_; }
    const std::optional<T>& lastSentValue() const { return lastSentValue_; }

private:
    NegligibleChange isNegligibleChange_;
    std::optional<Instant> lastSentAt_;
    std::optional<T> lastSentValue_;
};

}  // namespace orvane::app

#pragma once
// The link service's delays. The defaults are the protocol's own; tests that run
// on real time may shorten them, nothing else should.

#include "platform/dispatch/clock.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace orvane::link {

struct LinkTimings {
    using Duration = dispatch::Clock::Duration;

    // How long an adopted connection may take to become ready.
    Duration connectTimeout = std::chrono::seconds(5);
    // How long after ready a connection may still be handshaking.
    Duration helloTimeout = std::chrono::seconds(10);
    // The period of the receive-liveness tick.
    Duration livenessInterval = std::chrono::seconds(2);
    // The pause before a failed listener or browser is made again.
    Duration restartDelay = std::chrono::seconds(1);
    // Redials and re-browses wait attempts × step, at most the cap.
    Duration backoffStep = std::chrono::milliseconds(500);
    Duration backoffCap = std::chrono::seconds(5);

    Duration backoffDelay(std::int64_t attempts) const {
        const auto steps = std::max<std::int64_t>(attempts, 0);
        if (backoffStep.count() > 0 && steps >= backoffCap / backoffStep) return backoffCap;
        return std::min(backoffCap, backoffStep * steps);
    }

    bool operator==(const LinkTimings&) const = default;
};

}  // namespace orvane::link

// The slider throttle on the monotonic clock: at most one value per 33 ms, none that
// would not change the phone's setting, and a release that always goes and re-stamps.

#include "app/core/sweep_throttle.hpp"
#include "link/control_command.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using link::ControlCommand;
using Instant = dispatch::Clock::Instant;

const Instant t0 = Instant{} + 1h;

SweepThrottle<ControlCommand> commandThrottle() {
    return SweepThrottle<ControlCommand>([](const ControlCommand& a, const ControlCommand& b) { return a == b; });
}

struct Step {
    std::chrono::milliseconds at;
    ControlCommand command;
    bool release;  // stamped and sent, no test
    bool sent;
};

TEST(SweepThrottle, CommandSweepsAndReleasesOverTime) {
    const auto shutter = [](float s) { return ControlCommand::setShutter(s); };
    const auto iso = [](float v) { return ControlCommand::setISO(v); };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"0/20/40 ms with three values: the first and third",
         {{0ms, shutter(0.01f), false, true}, {20ms, shutter(0.02f), false, false}, {40ms, shutter(0.03f), false, true}}},
        {"an equal command is held back however late",
         {{0ms, shutter(0.01f), false, true}, {5000ms, shutter(0.01f), false, false}}},
        {"another case once 33 ms have passed",
         {{0ms, shutter(0.01f), false, true}, {33ms, iso(200), false, true}}},
        {"a shutter sweep holds back an ISO sweep 10 ms later",
         {{0ms, shutter(0.01f), false, true}, {10ms, iso(200), false, false}}},
        {"a release goes 5 ms after an equal sweep; sweeps after it are held back",
         {{0ms, shutter(0.01f), false, true},
          {5ms, shutter(0.01f), true, true},
          {15ms, shutter(0.02f), false, false},
          {100ms, shutter(0.01f), false, false},
          {140ms, shutter(0.02f), false, true}}},
        {"the first sweep ever goes", {{0ms, iso(100), false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto throttle = commandThrottle();
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            bool sent = true;
            if (step.release) {
                throttle.stamp(step.command, t0 + step.at);
            } else {
                const auto through = throttle.offer(step.command, t0 + step.at);
                sent = through.has_value();
                if (through) {
                    EXPECT_EQ(*through, step.command);
                }
            }
            EXPECT_EQ(sent, step.sent);
        }
    }
}

TEST(SweepThrottle, ZoomIsJudgedOnTheFactorInSinglePrecision) {
    SweepThrottle<float> zoom([](const float& a, const float& b) { return std::fabs(a - b) < 0.01f; });
    EXPECT_EQ(zoom.offer(2.0f, t0), 2.0f);
    EXPECT_EQ(zoom.offer(2.005f, t0 + 50ms), std::nullopt);
    EXPECT_EQ(zoom.offer(2.02f, t0 + 100ms), 2.02f);
    EXPECT_EQ(zoom.lastSentValue(), 2.02f);
    EXPECT_EQ(zoom.lastSentAt(), t0 + 100ms);
}

TEST(SweepThrottle, AnEarlierReadingHoldsBackUntil33msAfterTheStamp) {
    auto throttle = commandThrottle();
    throttle.stamp(ControlCommand::setISO(100), t0);
    EXPECT_EQ(throttle.offer(ControlCommand::setISO(200), t0 - 1s), std::nullopt);
    EXPECT_EQ(throttle.offer(ControlCommand::setISO(200), t0 + 32ms), std::nullopt);
    EXPECT_TRUE(throttle.offer(ControlCommand::setISO(200), t0 + 33ms));
}

}  // namespace
}  // namespace orvane::app

#include "platform/dispatch/serial_queue.hpp"
#include "platform/dispatch/timer_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::platform::dispatch {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

struct Firings {
    std::mutex mutex;
    std::vector<Instant> times;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 2s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (count() < n)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::sleep_for(1ms);
        return true;
    }
};

TEST(TimerSource, FiresAtTheDeadlineThenEveryIntervalOnTheQueue) {
    SerialQueue queue("test.timer", QoS::userInteractive);
    EXPECT_EQ(queue.qos(), QoS::userInteractive);
    Firings firings;
    std::atomic<bool> offQueue{false};
    TimerSource timer(queue);
    timer.schedule(30ms, 10ms, 1ms);
    timer.setEventHandler([&] {
        if (!queue.isCurrent()) offQueue = true;
        std::lock_guard lock(firings.mutex);
        firings.times.push_back(std::chrono::steady_clock::now());
    });
    auto started = std::chrono::steady_clock::now();
    timer.resume();
    timer.resume();  // a second resume changes nothing
    ASSERT_TRUE(firings.waitFor(4));
    timer.cancel();
    queue.sync([] {});
    auto seen = firings.count();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(firings.count(), seen);  // nothing after cancel
    EXPECT_TRUE(timer.isCancelled());
    EXPECT_FALSE(offQueue);
    std::lock_guard lock(firings.mutex);
    EXPECT_GE(firings.times[0] - started, 30ms);
    EXPECT_GE(firings.times[3] - started, 60ms);  // the deadline and three intervals, never early
}

// A queue busy past several deadlines gets one call for all of them, and the next
// deadline stays where it was due, not one interval after the late call.
TEST(TimerSource, MissedExpirationsCoalesceIntoOneCall) {
    SerialQueue queue("test.timer");
    Firings firings;
    TimerSource timer(queue);
    timer.schedule(0ms, 20ms);
    timer.setEventHandler([&] {
        std::size_t n;
        {
            std::lock_guard lock(firings.mutex);
            firings.times.push_back(std::chrono::steady_clock::now());
            n = firings.times.size();
        }
        if (n == 1) std::this_thread::sleep_for(50ms);  // past the deadlines at 20 and 40
    });
    timer.resume();
    ASSERT_TRUE(firings.waitFor(3));
    timer.cancel();
    std::lock_guard lock(firings.mutex);
    auto late = firings.times[1] - firings.times[0];
    auto next = firings.times[2] - firings.times[1];
    EXPECT_GE(late, 50ms);
    EXPECT_GE(next, 5ms);   // not a burst of the missed ones
    EXPECT_LE(late + next, 75ms);  // the next deadline is the one at 60 on the original grid
}

TEST(TimerSource, CancelFromAnotherThreadAndDestructionStopIt) {
    SerialQueue queue("test.timer");
    std::atomic<int> calls{0};
    {
        TimerSource timer(queue);
        timer.schedule(0ms, 1ms);
        timer.setEventHandler([&] { ++calls; });
        timer.resume();
        while (calls < 3) std::this_thread::sleep_for(1ms);
        timer.cancel();
        queue.sync([] {});
        int after = calls;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(calls, after);
    }
    // Destroyed while its wait is pending: the wait ends harmlessly on the queue.
    std::atomic<int> never{0};
    {
        TimerSource timer(queue);
        timer.schedule(20ms, 0ms);
        timer.setEventHandler([&] { ++never; });
        timer.resume();
    }
    std::this_thread::sleep_for(40ms);
    queue.sync([] {});
    EXPECT_EQ(never, 0);

    // Interval zero fires once.
    std::atomic<int> once{0};
    TimerSource single(queue);
    single.schedule(0ms, 0ms);
    single.setEventHandler([&] { ++once; });
    single.resume();
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(once, 1);
}

}  // namespace
}  // namespace orvane::platform::dispatch

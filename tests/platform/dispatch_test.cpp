#include "platform/dispatch/event_stream.hpp"
#include "platform/dispatch/executor.hpp"
#include "platform/dispatch/serial_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace orvane::platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutor, RunsDueJobsInTimeOrderFifoAmongEqualTimes) {
    ManualExecutor ex;
    const auto start = ex.now();
    std::vector<std::string> log;
    auto stamp = [&](std::string what) { log.push_back(what + "@" + std::to_string(int(seconds(ex.now() - start) * 10))); };
    ex.after(2s, [&] { stamp("b"); });
    ex.after(1s, [&] { stamp("a1"); });
    ex.after(1s, [&] { stamp("a2"); ex.after(500ms, [&] { stamp("nested"); }); });
    ex.post([&] { stamp("now"); });
    EXPECT_TRUE(log.empty());  // nothing runs until told
    ex.advance(1600ms);
    EXPECT_EQ(log, (std::vector<std::string>{"now@0", "a1@10", "a2@10", "nested@15"}));
    EXPECT_EQ(seconds(ex.now() - start), 1.6);
    ex.advance(400ms);
    EXPECT_EQ(log.back(), "b@20");
    EXPECT_EQ(ex.pendingCount(), 0u);
}

TEST(ManualExecutor, CancelledTasksNeverRun) {
    ManualExecutor ex;
    int runs = 0;
    Task t = ex.after(1s, [&] { ++runs; });
    Task keep = ex.after(1s, [&] { runs += 10; });
    t.cancel();
    EXPECT_TRUE(t.isCancelled());
    ex.advance(2s);
    EXPECT_EQ(runs, 10);
    // runNext jumps to the next due job.
    ex.after(5s, [&] { ++runs; });
    EXPECT_TRUE(ex.runNext());
    EXPECT_EQ(runs, 11);
    EXPECT_FALSE(ex.runNext());
}

TEST(QueueExecutor, TimersRunOnTheQueueAndCancelStopsThem) {
    SerialQueue queue("test.exec");
    QueueExecutor ex(queue);
    std::promise<bool> fired;
    ex.after(20ms, [&] { fired.set_value(queue.isCurrent()); });
    std::atomic<int> cancelledRuns{0};
    Task t = ex.after(30ms, [&] { ++cancelledRuns; });
    t.cancel();
    EXPECT_TRUE(fired.get_future().get());
    std::this_thread::sleep_for(60ms);
    queue.sync([] {});
    EXPECT_EQ(cancelledRuns, 0);
}

TEST(EventStream, OrderedWithOneWakeUpPerEmptyToNonEmpty) {
    EventStream<int> stream;
    int wakeUps = 0;
    stream.setNotifier([&] { ++wakeUps; });
    stream.yield(1);
    stream.yield(2);
    EXPECT_EQ(wakeUps, 1);
    std::vector<int> got;
    stream.drain([&](int e) { got.push_back(e); });
    stream.yield(3);
    EXPECT_EQ(wakeUps, 2);
    EXPECT_EQ(stream.next(10ms), 3);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_EQ(stream.next(10ms), std::nullopt);
    stream.finish();
    stream.yield(4);  // dropped: the consumer ended
    EXPECT_EQ(stream.tryNext(), std::nullopt);
}

TEST(EventStream, NextWakesAcrossThreads) {
    EventStream<std::string> stream;
    std::thread producer([&] { for (int i = 0; i < 100; ++i) stream.yield(std::to_string(i)); });
    for (int i = 0; i < 100; ++i) EXPECT_EQ(stream.next(), std::to_string(i));
    producer.join();
}

}  // namespace
}  // namespace orvane::platform::dispatch

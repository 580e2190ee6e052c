#include "app/core/sink_stream_writer.hpp"

#include "fake_camera_bus.hpp"
#include "platform/oslog/logger.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

using apptest::FakeCameraBus;
using Stream = FakeCameraBus::Stream;
namespace status = cmio::status;

constexpr std::uint32_t sink = 0;    // the direction the sink stream reads
constexpr std::uint32_t source = 1;

cm::SampleBufferRef frame(std::int64_t pts = 0) {
    return cm::SampleBuffer::make(cv::PixelBuffer::create(8, 8), cm::SampleTimingInfo{cm::MediaTime::invalid(),
                                                                                     cm::MediaTime::make(pts, 30),
                                                                                     cm::MediaTime::invalid()});
}

std::optional<std::uint64_t> sequenceOf(const cm::SampleBufferRef& buffer) {
    return buffer->attachmentValue<std::uint64_t>(cm::keys::sequenceNumber);
}

std::vector<oslog::LogRecord> writerRecords(oslog::ScopedLogCapture& capture) {
    std::vector<oslog::LogRecord> out;
    for (auto& r : capture.sink().records()) {
        if (r.category == "SinkWriter") out.push_back(r);
    }
    return out;
}

oslog::LogRecord record(oslog::Level level, std::string message) {
    return {"com.vextor82.orvane.link", "SinkWriter", level, std::move(message)};
}

const std::string started = "sink stream started \xE2\x80\x94 feeding the Orvane virtual camera";

TEST(SinkStreamWriter, StartFindsTheDeviceByExactNameAndItsFirstDirectionZeroStream) {
    struct Case {
        const char* what;
        std::function<void(FakeCameraBus&)> setUp;
        bool started;
        std::string line;      // the one log line
        std::string startCall;  // the stream started, if any
    };
    const std::string notFound = "Orvane device not found in the CMIO DAL";
    const std::string noSink = "sink stream not found on the Orvane device";
    const Case cases[] = {
        {"no devices", [](FakeCameraBus&) {}, false, notFound, ""},
        {"a longer name only",
         [](FakeCameraBus& b) { b.addDevice(10, "Orvane Virtual Camera", {{21, sink}}); }, false, notFound, ""},
        {"another case", [](FakeCameraBus& b) { b.addDevice(10, "orvane", {{21, sink}}); }, false, notFound, ""},
        {"a trailing space", [](FakeCameraBus& b) { b.addDevice(10, "Orvane ", {{21, sink}}); }, false, notFound, ""},
        {"device list refused",
         [](FakeCameraBus& b) {
             b.addDevice(10, "Orvane", {{21, sink}});
             b.devicesStatus = status::stopped;
         },
         false, notFound, ""},
        {"a device list size no bus value can have",
         [](FakeCameraBus& b) {
             b.addDevice(10, "Orvane", {{21, sink}});
             b.devicesSize = 0xFFFFFFF0u;
         },
         false, notFound, ""},
        {"the first name query fails, the next device matches",
         [](FakeCameraBus& b) {
             b.addDevice(9, std::nullopt, {{20, sink}});
             b.addDevice(10, "Orvane", {{21, sink}});
         },
         true, started, "start 10 21"},
        {"the first of two equal names",
         [](FakeCameraBus& b) {
             b.addDevice(10, "Orvane", {{21, sink}});
             b.addDevice(11, "Orvane", {{31, sink}});
         },
         true, started, "start 10 21"},
        {"only source-direction streams",
         [](FakeCameraBus& b) { b.addDevice(10, "Orvane", {{21, source}, {22, source}}); }, false, noSink, ""},
        {"no streams", [](FakeCameraBus& b) { b.addDevice(10, "Orvane", {}); }, false, noSink, ""},
        {"the first direction-0 stream after a source and an unreadable one",
         [](FakeCameraBus& b) {
             b.addDevice(10, "Orvane", {{21, source}, {22, sink, status::badObject}, {23, sink}, {24, sink}});
         },
         true, started, "start 10 23"},
        {"queue refused",
         [](FakeCameraBus& b) {
             b.addDevice(10, "Orvane", {{21, sink}});
             b.copyStatus = status::stopped;
         },
         false, "CMIOStreamCopyBufferQueue failed: " + std::to_string(status::stopped), ""},
        {"no queue returned",
         [](FakeCameraBus& b) {
             b.addDevice(10, "Orvane", {{21, sink}});
             b.copyGivesNoQueue = true;
         },
         false, "CMIOStreamCopyBufferQueue failed: 0", ""},
        {"start refused",
         [](FakeCameraBus& b) {
             b.addDevice(10, "Orvane", {{21, sink}});
             b.startStatus = status::permission;
         },
         false, "CMIODeviceStartStream failed: " + std::to_string(status::permission), "start 10 21"},
    };
    for (const auto& c : cases) {
        oslog::ScopedLogCapture capture;
        auto bus = std::make_shared<FakeCameraBus>();
        c.setUp(*bus);
        SinkStreamWriter writer(bus);
        EXPECT_EQ(writer.start(), c.started) << c.what;
        EXPECT_EQ(writer.isRunning(), c.started) << c.what;
        auto level = c.started ? oslog::Level::info : oslog::Level::error;
        EXPECT_EQ(writerRecords(capture), std::vector<oslog::LogRecord>{record(level, c.line)}) << c.what;
        std::vector<std::string> starts;
        for (const auto& call : bus->calls) {
            if (call.rfind("start", 0) == 0) starts.push_back(call);
        }
        EXPECT_EQ(starts, c.startCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.startCall})
            << c.what;
        if (!c.started) {
            for (auto& [id, queue] : bus->queues) {
                EXPECT_EQ(queue.use_count(), 1) << c.what << ": a failed start holds no queue";
            }
        }
    }
}

class RunningWriter : public ::testing::Test {
protected:
    void SetUp() override {
        bus->addDevice(10, "Orvane", {{20, source}, {21, sink}});
        ASSERT_TRUE(writer.start());
        queue = bus->queue(21);
    }

    oslog::ScopedLogCapture capture;
    std::shared_ptr<FakeCameraBus> bus = std::make_shared<FakeCameraBus>();
    SinkStreamWriter writer{bus};
    std::shared_ptr<cm::SimpleQueue> queue;
};

TEST_F(RunningWriter, StartWhileRunningLooksNothingUp) {
    auto calls = bus->calls;
    EXPECT_TRUE(writer.start());
    EXPECT_EQ(bus->calls, calls);
    EXPECT_EQ(writerRecords(capture), std::vector<oslog::LogRecord>{record(oslog::Level::info, started)});
}

TEST_F(RunningWriter, AFullQueueDropsTheFrameWithoutUsingANumber) {
    std::vector<cm::SampleBufferRef> sent;
    for (int i = 0; i < 8; ++i) {
        sent.push_back(frame(i));
        writer.enqueue(sent.back());
        EXPECT_EQ(sequenceOf(sent.back()), std::uint64_t(i + 1));
    }
    ASSERT_EQ(queue->getCount(), 8);
    EXPECT_EQ(sent[0].use_count(), 2);  // the queue holds its own reference

    auto dropped = frame(8);
    writer.enqueue(dropped);
    EXPECT_EQ(sequenceOf(dropped), std::nullopt);
    EXPECT_EQ(dropped.use_count(), 1);
    EXPECT_EQ(queue->getCount(), 8);

    for (int i = 1; i <= 8; ++i) EXPECT_EQ(sequenceOf(queue->dequeue()), std::uint64_t(i));  // the extension takes all
    auto next = frame(9);
    writer.enqueue(next);
    EXPECT_EQ(sequenceOf(next), 9u);
    EXPECT_EQ(queue->dequeue(), next);
    EXPECT_EQ(queue->getCount(), 0);
    auto attachment = next->getAttachment(cm::keys::sequenceNumber);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->mode, cm::AttachmentMode::shouldPropagate);
    EXPECT_TRUE(writer.isRunning());
    EXPECT_EQ(writerRecords(capture).size(), 1u);  // drops are silent
}

TEST_F(RunningWriter, EachStartCountsFromOneAndStopTwiceStopsOnce) {
    for (int i = 0; i < 3; ++i) writer.enqueue(frame(i));
    writer.stop();
    writer.stop();
    EXPECT_EQ(bus->callsStartingWith("stop"), 1u);
    EXPECT_EQ(bus->calls.back(), "stop 10 21");
    EXPECT_FALSE(writer.isRunning());

    auto afterStop = frame();
    writer.enqueue(afterStop);
    EXPECT_EQ(sequenceOf(afterStop), std::nullopt);
    EXPECT_EQ(queue->getCount(), 3);

    while (queue->dequeue()) {
    }
    ASSERT_TRUE(writer.start());
    EXPECT_GT(bus->callsStartingWith("size 1 dev#"), 1u);  // looked up afresh
    auto first = frame();
    writer.enqueue(first);
    EXPECT_EQ(sequenceOf(first), 1u);
    EXPECT_EQ(writerRecords(capture),
              (std::vector<oslog::LogRecord>{record(oslog::Level::info, started),
                                             record(oslog::Level::info, "sink stream stopped"),
                                             record(oslog::Level::info, started)}));
}

// The caller retries a failed start: the same failure is written for the first attempt
// and every 30th after it, another failure at once, and a success starts the count afresh.
TEST(SinkStreamWriter, RepeatedStartFailuresAreGated) {
    oslog::ScopedLogCapture capture;
    auto bus = std::make_shared<FakeCameraBus>();
    SinkStreamWriter writer(bus);
    const std::string notFound = "Orvane device not found in the CMIO DAL";
    auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& r : writerRecords(capture)) out.push_back(r.message);
        capture.sink().clear();
        return out;
    };
    for (int i = 0; i < 61; ++i) EXPECT_FALSE(writer.start());
    EXPECT_EQ(lines(), (std::vector<std::string>(3, notFound)));  // attempts 1, 31 and 61
    EXPECT_EQ(startFailureLogInterval, 30);

    bus->addDevice(10, "Orvane", {});
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(writer.start());
    EXPECT_EQ(lines(), (std::vector<std::string>{"sink stream not found on the Orvane device"}));

    bus->devices.clear();
    bus->addDevice(11, "Orvane", {{21, sink}});
    ASSERT_TRUE(writer.start());
    writer.stop();
    bus->devices.clear();
    lines();
    EXPECT_FALSE(writer.start());
    EXPECT_FALSE(writer.start());
    EXPECT_EQ(lines(), (std::vector<std::string>{notFound}));
}

TEST(SinkStreamWriter, EnqueueBeforeAnyStartDoesNothing) {
    auto bus = std::make_shared<FakeCameraBus>();
    bus->addDevice(10, "Orvane", {{21, sink}});
    SinkStreamWriter writer(bus);
    auto b = frame();
    writer.enqueue(b);
    writer.stop();
    EXPECT_EQ(sequenceOf(b), std::nullopt);
    EXPECT_TRUE(bus->calls.empty());
}

// A queue that refuses the enqueue itself, as the bus's does when the extension went away
// between the count check and the enqueue, or when it refuses the buffer.
class RefusingQueue : public cm::SimpleQueue {
public:
    explicit RefusingQueue(Status refusal) : SimpleQueue(8), refusal_(refusal) {}
    Status enqueue(cm::SampleBufferRef element) override {
        if (refuse) return refusal_;
        return SimpleQueue::enqueue(std::move(element));
    }
    bool refuse = false;

private:
    Status refusal_;
};

TEST(SinkStreamWriter, AnInvalidatedQueueIsReportedOnceAsALostStreamAndStopsTheWriter) {
    struct Case {
        const char* what;
        cm::SimpleQueue::Status refusal;  // 0: the queue reports invalidated instead
    };
    const Case cases[] = {
        {"queue reports invalidated", 0},
        {"enqueue refused with 'stop'", cm::SimpleQueue::queueInvalidated},
    };
    for (const auto& c : cases) {
        oslog::ScopedLogCapture capture;
        auto bus = std::make_shared<FakeCameraBus>();
        bus->addDevice(10, "Orvane", {{21, sink}});
        auto refusing = std::make_shared<RefusingQueue>(c.refusal);
        bus->queues[21] = refusing;
        SinkStreamWriter writer(bus);
        ASSERT_TRUE(writer.start());
        writer.enqueue(frame());
        ASSERT_EQ(refusing->getCount(), 1);

        if (c.refusal) {
            refusing->refuse = true;
        } else {
            refusing->invalidate();
        }
        auto calls = bus->calls;
        for (int i = 0; i < 3; ++i) writer.enqueue(frame());
        EXPECT_FALSE(writer.isRunning()) << c.what;
        writer.stop();  // already stopped: no bus call, no line
        EXPECT_EQ(bus->calls, calls) << c.what;
        EXPECT_EQ(writerRecords(capture),
                  (std::vector<oslog::LogRecord>{record(oslog::Level::info, started),
                                                 record(oslog::Level::error, "sink stream lost")}))
            << c.what;
        EXPECT_EQ(refusing.use_count(), 2) << c.what << ": the writer let go of the queue";

        // The owner starts it again on a later frame; the new queue counts from 1.
        bus->queues[21] = std::make_shared<cm::SimpleQueue>(8);
        ASSERT_TRUE(writer.start()) << c.what;
        auto b = frame();
        writer.enqueue(b);
        EXPECT_EQ(sequenceOf(b), 1u) << c.what;
    }
}

TEST(SinkStreamWriter, ABufferTheQueueRefusesKeepsItsNumber) {
    auto bus = std::make_shared<FakeCameraBus>();
    bus->addDevice(10, "Orvane", {{21, sink}});
    auto refusing = std::make_shared<RefusingQueue>(cmio::status::badBuffer);
    bus->queues[21] = refusing;
    SinkStreamWriter writer(bus);
    ASSERT_TRUE(writer.start());
    refusing->refuse = true;
    auto refused = frame();
    writer.enqueue(refused);
    EXPECT_EQ(sequenceOf(refused), 1u);
    EXPECT_EQ(refused.use_count(), 1);  // the reference was given back
    refusing->refuse = false;
    auto next = frame();
    writer.enqueue(next);
    EXPECT_EQ(sequenceOf(next), 2u);  // numbers are not reused
    EXPECT_TRUE(writer.isRunning());
}

}  // namespace
}  // namespace orvane::app

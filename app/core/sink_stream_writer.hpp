#pragma once
// Feeds the virtual camera. The camera extension publishes a device named "Orvane"
// whose sink stream takes the frames a client pushes and relays them to the stream
// camera clients read. The writer finds that device by its exact name and the sink
// stream as the device's first stream whose direction reads 0, copies the stream's
// bounded buffer queue, starts the stream and then enqueues each finished frame
// stamped with a running sequence number (1, 2, 3 … from each start). It sets no
// property: the extension learns the format from the size of the pushed frames.
//
// Device and stream ids are looked up again on every start, because the extension
// makes new ones each time it launches. When the extension goes away under a running
// stream (its queue reports invalidated), the writer reports "sink stream lost" once
// and counts as stopped, so its owner starts it again on a later frame.
//
// UI thread only; the writer has no lock.

#include "link/periodic_gate.hpp"
#include "platform/cmio/dal.hpp"
#include "platform/coremedia/sample_buffer.hpp"
#include "platform/coremedia/simple_queue.hpp"
#include "platform/oslog/logger.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::app {

// The camera-bus objects, as the device-level interface lists them. Every failed query
// counts as nothing found.
std::vector<cmio::dal::ObjectID> allCameraDevices(cmio::dal::CameraBus& bus);
// The first device whose name equals name exactly.
std::optional<cmio::dal::ObjectID> findDevice(cmio::dal::CameraBus& bus, std::string_view name);
std::vector<cmio::dal::ObjectID> streams(cmio::dal::CameraBus& bus, cmio::dal::ObjectID device);
// The device's first stream whose direction property reads 0: the sink stream.
std::optional<cmio::dal::ObjectID> firstSinkStream(cmio::dal::CameraBus& bus, cmio::dal::ObjectID device);

// A writer whose start keeps failing the same way is retried often: its line is written
// for the first failure and then every this many.
inline constexpr std::int64_t startFailureLogInterval = 30;

class SinkStreamWriter {
public:
    // The camera bus of the user's session when bus is null.
    explicit SinkStreamWriter(std::shared_ptr<cmio::dal::CameraBus> bus = nullptr);
    SinkStreamWriter(const SinkStreamWriter&) = delete;
    SinkStreamWriter& operator=(const SinkStreamWriter&) = delete;

    // True when the sink stream runs afterwards; while it already runs, true without any
    // lookup. A failed start holds no queue.
    bool start();
    // Stamps buffer with the next sequence number and hands it to the stream's queue.
    // Nothing happens unless running; a full queue drops the frame without using a number.
    void enqueue(const cm::SampleBufferRef& buffer);
    void stop();

    bool isRunning() const { return isRunning_; }

    // The buffer-queue-altered procedure handed to the bus; it does nothing.
    static void queueAlteredHandler(cmio::dal::ObjectID stream, void* token, void* refCon);

private:
    // The queue went invalid under a running stream: the extension is gone or relaunched.
    void streamLost();
    // A start that failed: its line for the first failure, then every startFailureLogInterval-th
    // one that fails the same way (the caller retries), and at once for a new reason.
    void startFailed(const std::string& line);

    const oslog::Logger log_{"com.vextor82.orvane.link", "SinkWriter"};
    std::shared_ptr<cmio::dal::CameraBus> bus_;
    cmio::dal::ObjectID deviceID_ = 0;
    cmio::dal::ObjectID sinkStreamID_ = 0;
    std::shared_ptr<cm::SimpleQueue> queue_;
    std::uint64_t sequence_ = 0;
    bool isRunning_ = false;
    std::string deviceName_ = "Orvane";
    link::PeriodicGate startFailureGate_{startFailureLogInterval};
    std::string lastStartFailure_;
};

}  // namespace orvane::app

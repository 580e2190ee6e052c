#pragma once
// A feeder of the virtual camera's sink stream that behaves as the app's sink writer:
// it finds the device named exactly "Orvane" and that device's first stream whose
// direction reads 0, copies the stream's queue, starts the stream, and enqueues frames
// stamped 1, 2, 3 … from each start. A frame that finds the queue full is dropped and
// uses no number, so the frames that go out carry numbers without a gap.

#include "platform/cmio/bus_client.hpp"
#include "platform/coremedia/simple_queue.hpp"
#include "platform/corevideo/pixel_buffer.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::tools {

class CameraFeeder {
public:
    explicit CameraFeeder(cmio::dal::BusClientOptions options);

    // The lookups, the queue and the start; 0 on success, else the failing status
    // (lastError() names the step).
    cmio::Status start();
    // Stops the stream and drops the queue (frames still in it are refused by the extension).
    void stop();
    bool isRunning() const { return queue_ != nullptr; }

    enum class Push { enqueued, dropped, failed };
    // Enqueues a frame over image with the next sequence number; dropped when the queue
    // is full, failed when it is gone (the extension went away).
    Push push(const std::shared_ptr<cv::PixelBuffer>& image, cm::MediaTime presentationTime, cm::MediaTime duration);

    std::uint64_t sequence() const { return sequence_; }
    cmio::ObjectID device() const { return device_; }
    cmio::ObjectID sinkStream() const { return sinkStream_; }
    const std::shared_ptr<cm::SimpleQueue>& queue() const { return queue_; }
    cmio::dal::BusClient& bus() { return bus_; }
    const std::string& lastError() const { return lastError_; }

private:
    cmio::Status fail(cmio::Status status, std::string step);

    cmio::dal::BusClient bus_;
    cmio::ObjectID device_ = 0;
    cmio::ObjectID sinkStream_ = 0;
    std::shared_ptr<cm::SimpleQueue> queue_;
    std::uint64_t sequence_ = 0;
    std::string lastError_;
};

// A frame that shows its number: a flat colour that changes with the number, and the
// number itself, little-endian, in the first eight bytes of the first row.
void paintNumberedFrame(cv::PixelBuffer& buffer, std::uint64_t number);
// The number paintNumberedFrame wrote; absent for a buffer narrower than two pixels.
std::optional<std::uint64_t> frameNumber(const std::uint8_t* firstRow, int width);

}  // namespace orvane::tools

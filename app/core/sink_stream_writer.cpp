/*
 * Finds a camera device and its sink stream through property queries on the bus, then pushes
 * sample buffers into that stream's queue. start stores its results in the members only after
 * every bus call has succeeded, so a failed attempt leaves the writer stopped and ready for
 * another try. enqueue has an effect only between a successful start and stop; when it meets an
 * invalidated queue it falls back to the stopped state, from which start can run again.
 */
#include "app/core/sink_stream_writer.hpp"

#include "platform/cmio/bus_client.hpp"
#include "platform/cmio/protocol.hpp"

namespace orvane::app {

namespace dal = cmio::dal;

namespace {

dal::PropertyAddress address(std::uint32_t selector) { return dal::PropertyAddress{selector}; }

// An id list property ('dev#' of the system, 'stm#' of a device).
std::vector<dal::ObjectID> objectList(dal::CameraBus& bus, dal::ObjectID object, std::uint32_t selector) {
    std::uint32_t size = 0;
    if (bus.getPropertyDataSize(object, address(selector), size) != cmio::status::ok || size == 0) return {};
    // No property value is larger than a bus packet; a bigger size is not believed.
    if (size > cmio::protocol::maxPacketSize) return {};
    // Rounds up to whole 4-byte ids, so the buffer holds size bytes even when size is not a
    // multiple of 4: 10 bytes give 3 ids, which is 12 bytes of room.
    std::vector<dal::ObjectID> ids((size + 3) / 4, 0);
    std::uint32_t used = 0;
    if (bus.getPropertyData(object, address(selector), size, used, ids.data()) != cmio::status::ok) return {};
    ids.resize(size / 4);
    return ids;
}

}  // namespace

std::vector<dal::ObjectID> allCameraDevices(dal::CameraBus& bus) {
    return objectList(bus, dal::kSystemObject, cmio::selector::devices);
}

std::optional<dal::ObjectID> findDevice(dal::CameraBus& bus, std::string_view name) {
    for (auto device : allCameraDevices(bus)) {
        std::string deviceName;
        // A device whose name cannot be read is passed over, so one failing device does not end
        // the search.
        if (bus.getPropertyString(device, address(cmio::selector::name), deviceName) != cmio::status::ok) continue;
        if (deviceName == name) return device;
    }
    return std::nullopt;
}

std::vector<dal::ObjectID> streams(dal::CameraBus& bus, dal::ObjectID device) {
    return objectList(bus, device, cmio::selector::streams);
}

std::optional<dal::ObjectID> firstSinkStream(dal::CameraBus& bus, dal::ObjectID device) {
    for (auto stream : streams(bus, device)) {
        // Starts at 0, the very value that matches below, so a failed read has to skip the stream
        // instead of falling through to the test.
        std::uint32_t direction = 0;
        std::uint32_t used = 0;
        if (bus.getPropertyData(stream, address(cmio::selector::direction), sizeof direction, used, &direction) !=
            cmio::status::ok)
            continue;
        if (direction == 0) return stream;
    }
    return std::nullopt;
}

SinkStreamWriter::SinkStreamWriter(std::shared_ptr<dal::CameraBus> bus)
    : bus_(bus ? std::move(bus) : std::make_shared<dal::BusClient>()) {}

void SinkStreamWriter::queueAlteredHandler(dal::ObjectID, void*, void*) {}

bool SinkStreamWriter::start() {
    if (isRunning_) return true;
    auto device = findDevice(*bus_, deviceName_);
    if (!device) {
        startFailed("Orvane device not found in the CMIO DAL");
        return false;
    }
    auto stream = firstSinkStream(*bus_, *device);
    if (!stream) {
        startFailed("sink stream not found on the Orvane device");
        return false;
    }
    std::shared_ptr<cm::SimpleQueue> queue;
    dal::Status status = bus_->streamCopyBufferQueue(*stream, &queueAlteredHandler, nullptr, queue);
    // An ok status without a queue counts as a failure too, since a running writer needs a queue
    // to push to.
    if (status != cmio::status::ok || !queue) {
        startFailed(fmt::format("CMIOStreamCopyBufferQueue failed: {}", status));
        return false;
    }
    status = bus_->deviceStartStream(*device, *stream);
    if (status != cmio::status::ok) {
        startFailed(fmt::format("CMIODeviceStartStream failed: {}", status));
        return false;  // the copied queue goes with this scope
    }
    deviceID_ = *device;
    sinkStreamID_ = *stream;
    queue_ = std::move(queue);
    sequence_ = 0;
    isRunning_ = true;
    // A success ends the streak of failures, so the next failed start is logged at once even if
    // its text is the same as before.
    startFailureGate_.reset();
    lastStartFailure_.clear();
    log_.info("sink stream started — feeding the Orvane virtual camera");
    return true;
}

void SinkStreamWriter::startFailed(const std::string& line) {
    // Failures are told apart by their whole text. The bus failures include the status number in
    // it, so the same call failing with another status counts as a new reason.
    if (line != lastStartFailure_) {
        lastStartFailure_ = line;
        startFailureGate_.reset();
    }
    if (startFailureGate_.tick()) log_.error("{}", line);
}

void SinkStreamWriter::enqueue(const cm::SampleBufferRef& buffer) {
    if (!isRunning_ || !queue_ || !buffer) return;
    // Tested before the fill level: a full queue drops the frame silently, so an invalidated queue
    // that still counted as full would never be reported as lost.
    if (queue_->isInvalidated()) {
        streamLost();
        return;
    }
    if (queue_->getCount() >= queue_->getCapacity()) return;
    // The number is used up before the push, so a buffer the queue then refuses leaves a gap in
    // the sequence.
    ++sequence_;
    buffer->setAttachment(cm::keys::sequenceNumber, sequence_, cm::AttachmentMode::shouldPropagate);
    // The queue keeps its own reference on success; on failure ours is simply not kept.
    if (queue_->enqueue(buffer) == cm::SimpleQueue::queueInvalidated) streamLost();
}

void SinkStreamWriter::stop() {
    if (!isRunning_) return;
    bus_->deviceStopStream(deviceID_, sinkStreamID_);
    queue_.reset();
    isRunning_ = false;
    log_.info("sink stream stopped");
}

// Unlike stop, this sends nothing to the bus. A later stop returns at once because isRunning_ is
// already false.
void SinkStreamWriter::streamLost() {
    queue_.reset();
    isRunning_ = false;
    log_.error("sink stream lost");
}

}  // namespace orvane::app

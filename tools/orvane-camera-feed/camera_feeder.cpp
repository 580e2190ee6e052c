#include "camera_feeder.hpp"

#include "platform/cmio/properties.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace orvane::tools {

namespace {

cmio::PropertyAddress address(std::uint32_t selector) { return cmio::PropertyAddress{selector}; }

}  // namespace

CameraFeeder::CameraFeeder(cmio::dal::BusClientOptions options) : bus_(std::move(options)) {}

cmio::Status CameraFeeder::fail(cmio::Status status, std::string step) {
    lastError_ = fmt::format("{} failed: {}", step, cmio::statusName(status));
    if (auto text = bus_.lastErrorText(); !text.empty()) lastError_ += " (" + text + ")";
    return status;
}

cmio::Status CameraFeeder::start() {
    stop();
    auto ids = [&](cmio::ObjectID object, std::uint32_t selector, std::vector<std::uint32_t>& out) {
        Bytes value;
        auto s = bus_.getProperty(object, address(selector), value);
        if (s != cmio::status::ok) return s;
        auto decoded = cmio::wire::decodeU32Array(value);
        if (!decoded) return cmio::status::badSize;
        out = std::move(*decoded);
        return cmio::status::ok;
    };
    std::vector<std::uint32_t> devices;
    if (auto s = ids(cmio::systemObject, cmio::selector::devices, devices)) return fail(s, "listing the devices");
    device_ = sinkStream_ = 0;
    for (auto d : devices) {
        std::string name;
        if (bus_.getPropertyString(d, address(cmio::selector::name), name) == cmio::status::ok && name == "Orvane") {
            device_ = d;
            break;
        }
    }
    if (!device_) return fail(cmio::status::badObject, "finding the device \"Orvane\"");
    std::vector<std::uint32_t> streams;
    if (auto s = ids(device_, cmio::selector::streams, streams)) return fail(s, "listing the streams");
    for (auto id : streams) {
        std::uint32_t direction = 0, used = 0;
        if (bus_.getPropertyData(id, address(cmio::selector::direction), 4, used, &direction) == cmio::status::ok &&
            used == 4 && direction == 0) {
            sinkStream_ = id;
            break;
        }
    }
    if (!sinkStream_) return fail(cmio::status::badObject, "finding the sink stream");
    std::shared_ptr<cm::SimpleQueue> queue;
    if (auto s = bus_.streamCopyBufferQueue(sinkStream_, nullptr, nullptr, queue)) return fail(s, "copying the queue");
    if (auto s = bus_.deviceStartStream(device_, sinkStream_)) return fail(s, "starting the sink stream");
    queue_ = std::move(queue);
    sequence_ = 0;
    lastError_.clear();
    return cmio::status::ok;
}

void CameraFeeder::stop() {
    if (!queue_) return;
    bus_.deviceStopStream(device_, sinkStream_);
    queue_.reset();
}

CameraFeeder::Push CameraFeeder::push(const std::shared_ptr<cv::PixelBuffer>& image, cm::MediaTime presentationTime,
                                      cm::MediaTime duration) {
    if (!queue_ || queue_->isInvalidated()) return Push::failed;
    if (queue_->getCount() >= queue_->getCapacity()) return Push::dropped;
    auto sample = cm::SampleBuffer::make(image, cm::SampleTimingInfo{duration, presentationTime, cm::MediaTime::invalid()});
    if (!sample) return Push::failed;
    sample->setAttachment(cm::keys::sequenceNumber, sequence_ + 1, cm::AttachmentMode::shouldPropagate);
    switch (queue_->enqueue(sample)) {
    case cm::SimpleQueue::ok: ++sequence_; return Push::enqueued;
    case cm::SimpleQueue::queueFull: return Push::dropped;
    default: return Push::failed;
    }
}

void paintNumberedFrame(cv::PixelBuffer& buffer, std::uint64_t number) {
    std::uint8_t* base = buffer.baseAddress();
    if (!base) return;
    const std::uint8_t pixel[4] = {std::uint8_t(number * 40), std::uint8_t(number * 90), std::uint8_t(number * 20), 255};
    const std::size_t rowBytes = 4 * std::size_t(buffer.width());
    for (std::size_t i = 0; i < rowBytes; i += 4) std::memcpy(base + i, pixel, 4);
    for (int y = 1; y < buffer.height(); ++y) std::memcpy(base + std::size_t(y) * buffer.bytesPerRow(), base, rowBytes);
    if (buffer.width() >= 2)
        for (int i = 0; i < 8; ++i) base[i] = std::uint8_t(number >> (8 * i));
}

std::optional<std::uint64_t> frameNumber(const std::uint8_t* firstRow, int width) {
    if (!firstRow || width < 2) return std::nullopt;
    std::uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number |= std::uint64_t(firstRow[i]) << (8 * i);
    return number;
}

}  // namespace orvane::tools

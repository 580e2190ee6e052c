#include "camera-extension/device_source.hpp"

#include "camera-extension/stream_sources.hpp"
#include "platform/cmio/uuid.hpp"
#include "platform/coremedia/host_time.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace orvane::extension {

namespace {

constexpr std::string_view deviceModel = "Orvane Virtual Camera";

}  // namespace

void paintColorBars(cv::PixelBuffer& buffer, std::uint64_t frameIndex) {
    std::uint8_t* base = buffer.baseAddress();
    if (!base) return;
    const int width = buffer.width();
    const int height = buffer.height();
    const std::size_t bytesPerRow = buffer.bytesPerRow();
    if (width <= 0 || height <= 0) return;
    const std::uint64_t barWidth = width < 8 ? 1 : std::uint64_t(width) / 8;
    const std::uint64_t offset = frameIndex % std::uint64_t(width);
    // Every row is the same: paint the first, copy it down.
    for (int x = 0; x < width; ++x) {
        const auto& c = colorBarTable[((offset + std::uint64_t(x)) / barWidth) % 8];
        std::uint8_t* p = base + 4 * std::size_t(x);
        p[0] = c.blue;
        p[1] = c.green;
        p[2] = c.red;
        p[3] = 255;
    }
    for (int y = 1; y < height; ++y) std::memcpy(base + std::size_t(y) * bytesPerRow, base, 4 * std::size_t(width));
}

// ---- construction -----------------------------------------------------------------------

OrvaneCamDeviceSource::OrvaneCamDeviceSource()
    : pumpQueue_(std::make_shared<dispatch::SerialQueue>(std::string(pumpQueueLabel), dispatch::QoS::userInteractive)),
      pumpExecutor_(std::make_unique<dispatch::QueueExecutor>(*pumpQueue_)) {}

std::shared_ptr<OrvaneCamDeviceSource> OrvaneCamDeviceSource::make(std::string localizedName) {
    std::shared_ptr<OrvaneCamDeviceSource> self(new OrvaneCamDeviceSource());
    self->build(std::move(localizedName));
    return self;
}

void OrvaneCamDeviceSource::build(std::string localizedName) {
    device_ = cmio::ExtensionDevice::make(std::move(localizedName), cmio::Uuid::random(), std::nullopt, weak_from_this());

    sourceStreamSource_ =
        std::make_shared<OrvaneCamStreamSource>(device_, weak_from_this(), std::make_shared<StreamFormatCatalog>());
    auto sourceStream = cmio::ExtensionStream::make("Orvane.Video", cmio::Uuid::random(), cmio::StreamDirection::source,
                                                    cmio::ClockType::hostTime, sourceStreamSource_);
    sourceStreamSource_->setStream(sourceStream);

    sinkStreamSource_ =
        std::make_shared<OrvaneCamSinkStreamSource>(device_, weak_from_this(), std::make_shared<StreamFormatCatalog>());
    auto sinkStream = cmio::ExtensionStream::make("Orvane.Video.Sink", cmio::Uuid::random(), cmio::StreamDirection::sink,
                                                  cmio::ClockType::hostTime, sinkStreamSource_);
    sinkStreamSource_->setStream(sinkStream);

    auto error = device_->addStream(sourceStream);
    if (!error) error = device_->addStream(sinkStream);
    if (error) cmio::fatalError("OrvaneCam: failed to add the streams: " + error->localizedDescription());
}

OrvaneCamDeviceSource::~OrvaneCamDeviceSource() {
    timer_.reset();
    pumpExecutor_.reset();
    if (pumpQueue_->isCurrent()) {
        // The last reference went at the end of a pump job: a queue cannot join its own
        // thread, so another thread stops it once the job has returned.
        std::thread([queue = std::move(pumpQueue_)]() mutable { queue.reset(); }).detach();
    }
}

template <typename F>
void OrvaneCamDeviceSource::onPump(F body) {
    pumpQueue_->async([weak = weak_from_this(), body = std::move(body)]() mutable {
        if (auto self = weak.lock()) body(*self);
    });
}

// ---- device source ----------------------------------------------------------------------

cmio::PropertyKeys OrvaneCamDeviceSource::availableProperties() { return {cmio::PropertyKey::deviceModel}; }

std::variant<cmio::DeviceProperties, cmio::Error> OrvaneCamDeviceSource::devicePropertiesForProperties(
    const cmio::PropertyKeys& keys) {
    cmio::DeviceProperties properties;
    if (keys.count(cmio::PropertyKey::deviceModel)) properties.model = std::string(deviceModel);
    return properties;
}

std::optional<cmio::Error> OrvaneCamDeviceSource::setDeviceProperties(const cmio::DeviceProperties&) {
    return std::nullopt;
}

// ---- placeholder ------------------------------------------------------------------------

void OrvaneCamDeviceSource::ensurePixelBufferPool() {
    // Memfd-backed BGRA buffers, shareable across processes. A refusal leaves the pool
    // absent; the next call tries again.
    if (!pixelBufferPool_) pixelBufferPool_ = cv::PixelBufferPool::create(activeConfig_.width, activeConfig_.height);
}

void OrvaneCamDeviceSource::startPlaceholderTimer() {
    onPump([](OrvaneCamDeviceSource& self) {
        if (self.timer_) return;
        self.ensurePixelBufferPool();
        // The interval is fixed here; a later change of the active rate does not reschedule.
        auto timer = std::make_unique<dispatch::TimerSource>(*self.pumpQueue_);
        timer->schedule(dispatch::Clock::Duration::zero(), dispatch::fromSeconds(1.0 / double(self.activeConfig_.fps)),
                        std::chrono::milliseconds(1));
        timer->setEventHandler([weak = self.weak_from_this()] {
            if (auto s = weak.lock()) s->placeholderTick();
        });
        self.timer_ = std::move(timer);
        self.timer_->resume();
    });
}

void OrvaneCamDeviceSource::stopPlaceholderTimer() {
    // The pool and the frame index stay: the bars go on where they stopped.
    onPump([](OrvaneCamDeviceSource& self) {
        if (self.timer_) self.timer_->cancel();
        self.timer_.reset();
    });
}

void OrvaneCamDeviceSource::placeholderTick() {
    if (isConsumingSink_ && cm::hostTimeNanos() - lastRelayedAt_ < quietSinkNanos) return;
    if (!pixelBufferPool_) return;
    auto image = pixelBufferPool_->createPixelBuffer();
    if (!image) return;
    paintColorBars(*image, frameIndex_);
    ++frameIndex_;  // wraps after the largest value

    // The host clock counts nanoseconds, so the presentation time in nanoseconds is its value.
    const std::uint64_t now = cm::hostTimeNanos();
    const cm::SampleTimingInfo timing{cm::MediaTime::make(1, activeConfig_.fps),
                                      cm::MediaTime::make(std::int64_t(now), 1'000'000'000), cm::MediaTime::invalid()};
    auto description = cm::VideoFormatDescription::forImageBuffer(*image);
    if (!description) return;
    auto sample = cm::SampleBuffer::make(std::move(image), *description, timing);
    if (!sample) return;
    if (const auto& stream = sourceStreamSource_->stream()) stream->sendSampleBuffer(sample, 0, now);
}

// ---- relay ------------------------------------------------------------------------------

void OrvaneCamDeviceSource::setSinkClient(cmio::ExtensionClient client) {
    onPump([client = std::move(client)](OrvaneCamDeviceSource& self) mutable {
        self.sinkClient_ = std::move(client);
        // A relay already running turns to the new client at once.
        self.consumeNextSinkBuffer();
    });
}

void OrvaneCamDeviceSource::startSinkRelay() {
    onPump([](OrvaneCamDeviceSource& self) {
        if (self.isConsumingSink_ || !self.sinkClient_) return;
        self.isConsumingSink_ = true;
        self.relayedFrames_ = 0;
        self.lastRelayedAt_ = cm::hostTimeNanos();
        self.log_.info("sink relay started — receiving frames from the app");
        self.consumeNextSinkBuffer();
    });
}

void OrvaneCamDeviceSource::stopSinkRelay() {
    // A request already outstanding still completes and its buffer is still relayed;
    // the loop then ends. The sink client stays.
    onPump([](OrvaneCamDeviceSource& self) { self.isConsumingSink_ = false; });
}

void OrvaneCamDeviceSource::consumeNextSinkBuffer() {
    if (!isConsumingSink_ || !sinkClient_) return;
    if (std::find(consumesInFlight_.begin(), consumesInFlight_.end(), sinkClient_) != consumesInFlight_.end()) return;
    const auto& stream = sinkStreamSource_->stream();
    if (!stream) return;
    consumesInFlight_.push_back(sinkClient_);
    // Completes on the bus thread; everything it does happens on the pump queue.
    stream->consumeSampleBuffer(sinkClient_, [weak = weak_from_this(), client = sinkClient_](cm::SampleBufferRef buffer,
                                                                       std::uint64_t sequenceNumber,
                                                                       std::uint32_t discontinuity, bool /*hasMore*/,
                                                                       std::optional<cmio::Error> error) mutable {
        auto self = weak.lock();
        if (!self) return;
        self->onPump([client, buffer = std::move(buffer), sequenceNumber, discontinuity,
                      error = std::move(error)](OrvaneCamDeviceSource& s) mutable {
            s.sinkConsumeCompleted(client, std::move(buffer), sequenceNumber, discontinuity, std::move(error));
        });
    });
}

void OrvaneCamDeviceSource::sinkConsumeCompleted(const cmio::ExtensionClient& client, cm::SampleBufferRef buffer,
                                                 std::uint64_t sequenceNumber, std::uint32_t discontinuity,
                                                 std::optional<cmio::Error> /*error*/) {
    if (auto it = std::find(consumesInFlight_.begin(), consumesInFlight_.end(), client); it != consumesInFlight_.end())
        consumesInFlight_.erase(it);
    // A request for a client that is no longer the authorised one: its frame (if any) goes
    // back to that feeder unrelayed, and the authorised client has a request of its own.
    if (client != sinkClient_) {
        consumeNextSinkBuffer();
        return;
    }
    if (!buffer) {
        // An error (the client gone while the stream stays started, the stream stopped):
        // ask again after one frame interval rather than at once, which would spin.
        // Nothing is logged.
        pumpExecutor_->after(dispatch::fromSeconds(1.0 / double(activeConfig_.fps)), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->consumeNextSinkBuffer();
        });
        return;
    }
    adoptPushedFormat(*buffer);
    const std::uint64_t now = cm::hostTimeNanos();
    // The very buffer the app enqueued: no copy, no conversion, no pacing.
    if (const auto& stream = sourceStreamSource_->stream()) stream->sendSampleBuffer(buffer, discontinuity, now);
    if (const auto& sink = sinkStreamSource_->stream()) sink->notifyScheduledOutputChanged({sequenceNumber, now});
    ++relayedFrames_;
    lastRelayedAt_ = now;
    if (relayedFrames_ == 1 || relayedFrames_ % 60 == 0) log_.info("relayed {} frames app→camera", relayedFrames_);
    consumeNextSinkBuffer();
}

void OrvaneCamDeviceSource::adoptPushedFormat(const cm::SampleBuffer& buffer) {
    const auto& dimensions = buffer.formatDescription().dimensions;
    const std::int32_t width = dimensions.width;
    const std::int32_t height = dimensions.height;
    if (width == activeConfig_.width && height == activeConfig_.height) return;
    auto index = offeredConfigIndex(width, height, activeConfig_.fps);
    if (!index) index = offeredConfigIndex(width, height);
    if (!index) {
        if (unadvertisedSize_ != std::pair{width, height}) {
            unadvertisedSize_ = {width, height};
            unadvertisedGate_.reset();
        }
        if (unadvertisedGate_.tick()) log_.error("pushed frame is {}×{} — not a format we advertise", width, height);
        return;
    }
    unadvertisedSize_ = {0, 0};
    activeConfig_ = offeredConfigs()[std::size_t(*index)];
    pixelBufferPool_.reset();
    ensurePixelBufferPool();
    moveActiveFormat(*index);
}

void OrvaneCamDeviceSource::moveActiveFormat(int index) {
    try {
        for (StreamSourceBase* source : {static_cast<StreamSourceBase*>(sinkStreamSource_.get()),
                                         static_cast<StreamSourceBase*>(sourceStreamSource_.get())}) {
            if (auto changed = source->catalog()->setActiveFormatIndex(index)) {
                if (source->stream()) source->stream()->notifyPropertiesChanged(*changed);
            }
        }
    } catch (const StreamFormatError& e) {
        log_.error("failed to move the active format: {}", e.localizedDescription());
        return;
    }
    log_.info("active format → {}", activeConfig_.title());
}

}  // namespace orvane::extension

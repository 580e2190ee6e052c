#pragma once
// The virtual camera itself: the device "Orvane" with its two streams. While a camera
// client has the source stream started and nobody feeds the sink stream (or the sink
// stream has been quiet for a second), it paints moving colour bars (the placeholder). While the app has the sink stream started, it
// sends every buffer the app enqueues, the very same buffer, on the source stream (the
// relay), and moves both streams' active format to the size of the pushed frames.
//
// All of its changing state lives on the serial pump queue: stream start and stop, the
// placeholder timer, the relay's re-arming and consume completions, the sink client.

#include "camera-extension/stream_format_catalog.hpp"
#include "link/periodic_gate.hpp"
#include "link/stream_config.hpp"
#include "platform/cmio/extension.hpp"
#include "platform/coremedia/sample_buffer.hpp"
#include "platform/corevideo/pixel_buffer.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/dispatch/executor.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/dispatch/timer_source.hpp"
#include "platform/oslog/logger.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::extension {

class OrvaneCamStreamSource;
class OrvaneCamSinkStreamSource;

inline constexpr std::string_view pumpQueueLabel = "com.vextor82.OrvaneCam.pump";

struct BarColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const BarColor&) const = default;
};

// The placeholder's bars from the left: white, yellow, cyan, green, magenta, red, blue, dark grey.
inline constexpr std::array<BarColor, 8> colorBarTable = {{
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {30, 30, 30},
}};

// Eight equal bars (one pixel wide below 8 pixels), white at the left for frame 0,
// moved one pixel to the left per frame: the pixel at x gets
// table[((frameIndex mod width + x) / barWidth) mod 8]. Bytes past 4 × width in a row
// stay as they are. Does nothing to a buffer that is not writable here.
void paintColorBars(cv::PixelBuffer& buffer, std::uint64_t frameIndex);

// While the sink stream is started but has brought no frame for this long (the app holds
// the camera open for a phone that went away), the bars are shown again until frames come.
inline constexpr std::uint64_t quietSinkNanos = 1'000'000'000;

// Frames of a size not offered are relayed as they are; the line saying so is written
// for the first and then every this many.
inline constexpr std::int64_t unadvertisedLogInterval = 150;

class OrvaneCamDeviceSource final : public cmio::DeviceSource,
                                    public std::enable_shared_from_this<OrvaneCamDeviceSource> {
public:
    // The device with the given name, its two streams and their formats, on new random
    // identifiers. Ends the process when the streams cannot be added to the device.
    static std::shared_ptr<OrvaneCamDeviceSource> make(std::string localizedName);
    ~OrvaneCamDeviceSource() override;
    OrvaneCamDeviceSource(const OrvaneCamDeviceSource&) = delete;
    OrvaneCamDeviceSource& operator=(const OrvaneCamDeviceSource&) = delete;

    // Device source, on the client queue.
    cmio::PropertyKeys availableProperties() override;
    std::variant<cmio::DeviceProperties, cmio::Error> devicePropertiesForProperties(const cmio::PropertyKeys& keys) override;
    std::optional<cmio::Error> setDeviceProperties(const cmio::DeviceProperties& properties) override;

    // For the stream sources. Each returns at once; its work runs on the pump queue, and
    // not at all once the device source is gone.
    void startPlaceholderTimer();
    void stopPlaceholderTimer();
    void startSinkRelay();
    void stopSinkRelay();
    // The sink stream's authorisation: the last client authorised is the one relayed.
    void setSinkClient(cmio::ExtensionClient client);

    const std::shared_ptr<cmio::ExtensionDevice>& device() const { return device_; }
    const std::shared_ptr<OrvaneCamStreamSource>& sourceStreamSource() const { return sourceStreamSource_; }
    const std::shared_ptr<OrvaneCamSinkStreamSource>& sinkStreamSource() const { return sinkStreamSource_; }
    const std::shared_ptr<dispatch::SerialQueue>& pumpQueue() const { return pumpQueue_; }

private:
    OrvaneCamDeviceSource();
    void build(std::string localizedName);
    // Runs body on the pump queue while this object exists.
    template <typename F>
    void onPump(F body);

    // Pump queue only, from here on.
    void ensurePixelBufferPool();
    void placeholderTick();
    void consumeNextSinkBuffer();
    void sinkConsumeCompleted(const cmio::ExtensionClient& client, cm::SampleBufferRef buffer,
                              std::uint64_t sequenceNumber, std::uint32_t discontinuity, std::optional<cmio::Error> error);
    void adoptPushedFormat(const cm::SampleBuffer& buffer);
    void moveActiveFormat(int index);

    std::shared_ptr<cmio::ExtensionDevice> device_;
    std::shared_ptr<OrvaneCamStreamSource> sourceStreamSource_;
    std::shared_ptr<OrvaneCamSinkStreamSource> sinkStreamSource_;
    link::StreamConfig activeConfig_ = link::StreamConfig::defaultConfig();
    std::shared_ptr<cv::PixelBufferPool> pixelBufferPool_;
    std::shared_ptr<dispatch::SerialQueue> pumpQueue_;
    std::unique_ptr<dispatch::QueueExecutor> pumpExecutor_;  // the relay's delayed re-arming
    std::unique_ptr<dispatch::TimerSource> timer_;
    std::uint64_t frameIndex_ = 0;
    cmio::ExtensionClient sinkClient_;
    bool isConsumingSink_ = false;
    // The clients with a consume request outstanding: never a second one for the same
    // client, while a request parked for a client no longer authorised (a feeder started
    // and gone idle) does not hold back the one that is.
    std::vector<cmio::ExtensionClient> consumesInFlight_;
    // "pushed frame is …" once, then every unadvertisedGate-th frame while the size stays.
    link::PeriodicGate unadvertisedGate_{unadvertisedLogInterval};
    std::pair<std::int32_t, std::int32_t> unadvertisedSize_{0, 0};
    long relayedFrames_ = 0;
    // The host time of the last frame relayed, or of the relay's start.
    std::uint64_t lastRelayedAt_ = 0;
    oslog::Logger log_{"com.vextor82.OrvaneCam", "SinkRelay"};
};

}  // namespace orvane::extension

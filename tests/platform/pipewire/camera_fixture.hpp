#pragma once
// A provider publishing the device "Orvane" whose source stream "Orvane.Video" makes
// frames while started (eight vertical colour bars, reversed in the lower half, at the
// size the test sets), with a small format catalogue, and the PipeWire publisher on it.

#include "platform/cmio/extension.hpp"
#include "platform/coremedia/host_time.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/pipewire/pipewire_publisher.hpp"
#include "pixel_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane::pwtest {

using namespace std::chrono_literals;

// White, yellow, cyan, green, magenta, red, blue, dark grey.
inline constexpr std::array<Colour, 8> barColours{{{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                                {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {30, 30, 30}}};

// The colour the test pattern has at (x, y) of a width × height frame.
inline Colour patternAt(int x, int y, int width, int height) {
    const int bar = x * 8 / width;
    return barColours[std::size_t(y < height / 2 ? bar : 7 - bar)];
}

inline void paintPattern(cv::PixelBuffer& buffer) {
    auto* base = buffer.baseAddress();
    for (int y = 0; y < buffer.height(); ++y) {
        auto* row = base + std::size_t(y) * buffer.bytesPerRow();
        for (int x = 0; x < buffer.width(); ++x) {
            const Colour c = patternAt(x, y, buffer.width(), buffer.height());
            row[4 * x + 0] = std::uint8_t(c.b);
            row[4 * x + 1] = std::uint8_t(c.g);
            row[4 * x + 2] = std::uint8_t(c.r);
            row[4 * x + 3] = 255;
        }
    }
}

// Calls the sources saw, in order; waits for the ones that arrive on other threads.
class CallLog {
public:
    void add(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
    int count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        return int(std::count(calls_.begin(), calls_.end(), call));
    }
    bool waitFor(const std::string& call, int times = 1, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return std::count(calls_.begin(), calls_.end(), call) >= times; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

class AcceptingProvider : public cmio::ProviderSource {
public:
    std::optional<cmio::Error> connectClient(const cmio::ExtensionClient&) override { return std::nullopt; }
    void disconnectClient(const cmio::ExtensionClient&) override {}
    cmio::PropertyKeys availableProperties() override { return {}; }
    std::variant<cmio::ProviderProperties, cmio::Error> providerPropertiesForProperties(const cmio::PropertyKeys&) override {
        return cmio::ProviderProperties{};
    }
    std::optional<cmio::Error> setProviderProperties(const cmio::ProviderProperties&) override { return std::nullopt; }
};

class PlainDevice : public cmio::DeviceSource {
public:
    cmio::PropertyKeys availableProperties() override { return {}; }
    std::variant<cmio::DeviceProperties, cmio::Error> devicePropertiesForProperties(const cmio::PropertyKeys&) override {
        return cmio::DeviceProperties{};
    }
    std::optional<cmio::Error> setDeviceProperties(const cmio::DeviceProperties&) override { return std::nullopt; }
};

inline cmio::StreamFormat streamFormat(int width, int height, int fps, std::uint32_t pixelFormat = cv::pixelFormat32BGRA) {
    cmio::StreamFormat f;
    f.formatDescription.pixelFormat = pixelFormat;
    f.formatDescription.dimensions = {width, height};
    f.minFrameDuration = f.maxFrameDuration = cm::MediaTime::make(1, fps);
    return f;
}

// 0: 1280×720@30 (active at first), 1: 1280×720@60, 2: 1920×1080@30, 3: 1280×960@30,
// 4: not BGRA (never offered to PipeWire).
inline std::vector<cmio::StreamFormat> testCatalogue() {
    return {streamFormat(1280, 720, 30), streamFormat(1280, 720, 60), streamFormat(1920, 1080, 30),
            streamFormat(1280, 960, 30), streamFormat(640, 480, 30, cv::fourCharCode("2vuy"))};
}

// The source stream's source: its catalogue, and frames at about 30 per second while started.
class CameraStreamSource : public cmio::StreamSource {
public:
    explicit CameraStreamSource(CallLog& log) : log_(log) {}
    ~CameraStreamSource() override { stopFrames(); }

    std::vector<cmio::StreamFormat> formats() override { return testCatalogue(); }
    cmio::PropertyKeys availableProperties() override {
        return {cmio::PropertyKey::streamActiveFormatIndex, cmio::PropertyKey::streamFrameDuration};
    }
    std::variant<cmio::StreamProperties, cmio::Error> streamPropertiesForProperties(const cmio::PropertyKeys& keys) override {
        cmio::StreamProperties p;
        if (keys.count(cmio::PropertyKey::streamActiveFormatIndex)) p.activeFormatIndex = active_.load();
        return p;
    }
    std::optional<cmio::Error> setStreamProperties(const cmio::StreamProperties& p) override {
        if (!p.activeFormatIndex) return std::nullopt;
        const int index = *p.activeFormatIndex;
        if (index < 0 || index >= int(testCatalogue().size())) {
            log_.add("refused " + std::to_string(index));
            return cmio::Error{cmio::status::refused, "unsupported format index"};
        }
        setActive(index);
        log_.add("set " + std::to_string(index));
        return std::nullopt;
    }
    bool authorizedToStartStream(const cmio::ExtensionClient& client) override {
        log_.add("authorize " + client->kind);
        return true;
    }
    std::optional<cmio::Error> startStream() override {
        log_.add("start");
        startFrames();
        return std::nullopt;
    }
    std::optional<cmio::Error> stopStream() override {
        log_.add("stop");
        stopFrames();
        return std::nullopt;
    }

    // The camera moving its active format (as it does when the pushed size changes).
    void setActive(int index) {
        if (active_.exchange(index) == index) return;
        cmio::StreamProperties p;
        p.activeFormatIndex = index;
        p.frameDuration = testCatalogue()[std::size_t(index)].minFrameDuration;
        if (auto s = stream.lock()) s->notifyPropertiesChanged(p);
    }
    int active() const { return active_; }
    void setFrameSize(int width, int height) {
        std::lock_guard lock(mutex_);
        width_ = width;
        height_ = height;
    }
    bool wasSent(std::uint64_t hostNs) const {
        std::lock_guard lock(mutex_);
        return sent_.count(hostNs) > 0;
    }

    std::weak_ptr<cmio::ExtensionStream> stream;

private:
    void startFrames() {
        stopFrames();
        running_ = true;
        thread_ = std::thread([this] {
            std::shared_ptr<cv::PixelBufferPool> pool;
            while (running_) {
                int w, h;
                {
                    std::lock_guard lock(mutex_);
                    w = width_;
                    h = height_;
                }
                if (!pool || pool->width() != w || pool->height() != h) pool = cv::PixelBufferPool::create(w, h);
                auto image = pool->createPixelBuffer();
                paintPattern(*image);
                const auto now = cm::hostTimeNanos();
                auto sample = cm::SampleBuffer::make(
                    image, cm::SampleTimingInfo{cm::MediaTime::make(1, 30), cm::hostTime(), cm::MediaTime::invalid()});
                {
                    std::lock_guard lock(mutex_);
                    sent_.insert(now);
                }
                if (auto s = stream.lock()) s->sendSampleBuffer(sample, 0, now);
                std::this_thread::sleep_for(33ms);
            }
        });
    }
    void stopFrames() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    CallLog& log_;
    std::atomic<int> active_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    int width_ = 1280;
    int height_ = 720;
    std::set<std::uint64_t> sent_;
};

// A sink stream that nobody feeds here.
class IdleStreamSource : public cmio::StreamSource {
public:
    std::vector<cmio::StreamFormat> formats() override { return testCatalogue(); }
    cmio::PropertyKeys availableProperties() override { return {}; }
    std::variant<cmio::StreamProperties, cmio::Error> streamPropertiesForProperties(const cmio::PropertyKeys&) override {
        return cmio::StreamProperties{};
    }
    std::optional<cmio::Error> setStreamProperties(const cmio::StreamProperties&) override { return std::nullopt; }
    bool authorizedToStartStream(const cmio::ExtensionClient&) override { return true; }
    std::optional<cmio::Error> startStream() override { return std::nullopt; }
    std::optional<cmio::Error> stopStream() override { return std::nullopt; }
};

inline std::filesystem::path makeTempDir() {
    char pattern[] = "/tmp/orvane-pw-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// The camera on a bus socket in a temporary directory, with the publisher attached
// before the service starts, as the extension's entry does.
class Camera {
public:
    Camera() : dir_(makeTempDir()) {}
    ~Camera() {
        if (provider) provider->stopService();
        provider.reset();
        std::filesystem::remove_all(dir_);
    }

    void start(pipewire::PipeWirePublisherOptions options) {
        providerSource = std::make_shared<AcceptingProvider>();
        deviceSource = std::make_shared<PlainDevice>();
        source = std::make_shared<CameraStreamSource>(log);
        sink = std::make_shared<IdleStreamSource>();
        provider = cmio::ExtensionProvider::make(providerSource);
        device = cmio::ExtensionDevice::make("Orvane", cmio::Uuid::random(), std::nullopt, deviceSource);
        sourceStream = cmio::ExtensionStream::make("Orvane.Video", cmio::Uuid::random(), cmio::StreamDirection::source,
                                                   cmio::ClockType::hostTime, source);
        source->stream = sourceStream;
        sinkStream = cmio::ExtensionStream::make("Orvane.Video.Sink", cmio::Uuid::random(), cmio::StreamDirection::sink,
                                                 cmio::ClockType::hostTime, sink);
        ASSERT_EQ(device->addStream(sourceStream), std::nullopt);
        ASSERT_EQ(device->addStream(sinkStream), std::nullopt);
        ASSERT_EQ(provider->addDevice(device), std::nullopt);
        publisher = pipewire::PipeWirePublisher::attach(*provider, std::move(options));
        cmio::ServiceOptions service;
        service.socketPath = socketPath();
        cmio::ExtensionProvider::startService(provider, service);
    }

    std::filesystem::path dir() const { return dir_; }
    std::filesystem::path socketPath() const { return dir_ / "orvanecam" / "camera-bus.sock"; }

    CallLog log;
    std::shared_ptr<AcceptingProvider> providerSource;
    std::shared_ptr<PlainDevice> deviceSource;
    std::shared_ptr<CameraStreamSource> source;
    std::shared_ptr<IdleStreamSource> sink;
    std::shared_ptr<cmio::ExtensionProvider> provider;
    std::shared_ptr<cmio::ExtensionDevice> device;
    std::shared_ptr<cmio::ExtensionStream> sourceStream;
    std::shared_ptr<cmio::ExtensionStream> sinkStream;
    std::shared_ptr<pipewire::PipeWirePublisher> publisher;

private:
    std::filesystem::path dir_;
};

template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace orvane::pwtest

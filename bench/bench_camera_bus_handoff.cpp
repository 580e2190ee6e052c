// A frame's road feeder → extension → camera client over the camera bus, against one
// memcpy of the same frame measured in the same run, at 1920×1080 and 3840×2160.
// The extension's own classes run in this process, served on a socket in a temporary
// directory; the feeder and the camera client are bus clients as in production, so
// every frame crosses two sockets, the bus thread and the relay's pump queue.
//
// Prints per size:
//   latency: enqueue to the camera client's handler, one frame in flight (median, p95)
//   throughput: frames per second reaching the camera client when the feeder offers
//               as fast as the queue takes them, and the process CPU time per frame
//   "handoff/memcpy <size>: <ratio>": CPU time per relayed frame over one memcpy of the
//               frame (the target is below 0.1: no pixel is copied on the bus)

#include "camera-extension/provider_source.hpp"
#include "platform/cmio/bus_client.hpp"
#include "platform/coremedia/host_time.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/oslog/logger.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace orvane;
using namespace std::chrono_literals;

double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(double(v.size()) * p))];
}

// Fastest of several copies of a frame-sized buffer (the least disturbed run).
double memcpySeconds(std::size_t bytes) {
    std::vector<std::uint8_t> src(bytes, 7), dst(bytes);
    std::memcpy(dst.data(), src.data(), bytes);  // fault the pages in first
    double best = 1e9;
    for (int i = 0; i < 15; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        src[std::size_t(i)] ^= dst[bytes - 1 - std::size_t(i)];
    }
    return best;
}

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> at;  // host time of arrival by sequence number; 0 = not yet
    std::uint64_t count = 0;
};

cmio::ObjectID findStream(cmio::dal::BusClient& bus, cmio::ObjectID& device, std::uint32_t direction) {
    Bytes v;
    bus.getProperty(cmio::systemObject, {cmio::selector::devices}, v);
    auto devices = cmio::wire::decodeU32Array(v).value_or(std::vector<std::uint32_t>{});
    if (devices.empty()) return 0;
    device = devices[0];
    bus.getProperty(device, {cmio::selector::streams}, v);
    for (auto s : cmio::wire::decodeU32Array(v).value_or(std::vector<std::uint32_t>{})) {
        Bytes d;
        if (bus.getProperty(s, {cmio::selector::direction}, d) == 0 && cmio::wire::decodeU32(d) == direction) return s;
    }
    return 0;
}

bool run(int width, int height, int latencyFrames, double throughputSeconds) {
    char pattern[] = "/tmp/orvane-bench-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) return false;
    const std::filesystem::path socketPath = std::filesystem::path(dir) / "orvanecam" / "camera-bus.sock";

    auto providerSource = extension::OrvaneCamProviderSource::make();
    cmio::ServiceOptions options;
    options.socketPath = socketPath;
    cmio::ExtensionProvider::startService(providerSource->provider(), options);

    cmio::dal::BusClientOptions cameraOptions;
    cameraOptions.role = cmio::protocol::PeerRole::cameraClient;
    cameraOptions.name = "bench camera";
    cameraOptions.socketPath = socketPath;
    cmio::dal::BusClient camera(cameraOptions);
    auto feederOptions = cameraOptions;
    feederOptions.role = cmio::protocol::PeerRole::feeder;
    feederOptions.name = "bench feeder";
    cmio::dal::BusClient feeder(feederOptions);

    const std::size_t maxFrames = std::size_t(latencyFrames) + 100000;
    Arrivals arrivals;
    arrivals.at.assign(maxFrames + 1, 0);
    camera.setSampleHandler([&](const cmio::dal::ReceivedSample& s) {
        if (!s.sequence || *s.sequence > maxFrames) return;  // bars
        const auto now = cm::hostTimeNanos();
        {
            std::lock_guard lock(arrivals.mutex);
            arrivals.at[*s.sequence] = now;
            ++arrivals.count;
        }
        arrivals.changed.notify_all();
    });
    cmio::ObjectID device = 0;
    const auto source = findStream(camera, device, 1);
    const auto sink = findStream(feeder, device, 0);
    std::shared_ptr<cm::SimpleQueue> queue;
    if (!source || !sink || camera.deviceStartStream(device, source) != 0 ||
        feeder.streamCopyBufferQueue(sink, nullptr, nullptr, queue) != 0 || feeder.deviceStartStream(device, sink) != 0) {
        std::fprintf(stderr, "bench: the camera bus did not come up\n");
        return false;
    }
    auto pool = cv::PixelBufferPool::create(width, height);
    std::uint64_t sequence = 0;
    auto offer = [&]() -> bool {
        if (queue->getCount() >= queue->getCapacity()) return false;
        auto image = pool->createPixelBuffer();
        if (image) std::memset(image->baseAddress(), int(sequence), 64);
        auto sample = cm::SampleBuffer::make(image, cm::SampleTimingInfo{cm::MediaTime::make(1, 30),
                                                                        cm::MediaTime::make(std::int64_t(sequence), 30),
                                                                        cm::MediaTime::invalid()});
        if (!sample) return false;
        sample->setAttachment(cm::keys::sequenceNumber, sequence + 1, cm::AttachmentMode::shouldPropagate);
        if (queue->enqueue(sample) != cm::SimpleQueue::ok) return false;
        ++sequence;
        return true;
    };

    // Latency: one frame in flight at a time (the first frames move the format and warm up).
    std::vector<double> latencies;
    for (int i = 0; i < latencyFrames + 10; ++i) {
        const auto sent = cm::hostTimeNanos();
        if (!offer()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        std::unique_lock lock(arrivals.mutex);
        if (!arrivals.changed.wait_for(lock, 2s, [&] { return arrivals.at[sequence] != 0; })) {
            std::fprintf(stderr, "bench: frame %llu never arrived\n", static_cast<unsigned long long>(sequence));
            return false;
        }
        if (i >= 10) latencies.push_back(double(arrivals.at[sequence] - sent) / 1e9);
    }

    // Throughput: offered as fast as the queue takes them, for a while.
    std::uint64_t receivedBefore;
    {
        std::lock_guard lock(arrivals.mutex);
        receivedBefore = arrivals.count;
    }
    const auto firstSequence = sequence;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t dropped = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(throughputSeconds) &&
           sequence < maxFrames - 10) {
        if (!offer()) {
            ++dropped;
            std::this_thread::sleep_for(50us);  // the app offers per decoded frame; it never spins
        }
    }
    while (queue->getCount() > 0 && std::chrono::steady_clock::now() - t0 < 10s) std::this_thread::sleep_for(100us);
    std::this_thread::sleep_for(20ms);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    std::uint64_t received;
    {
        std::lock_guard lock(arrivals.mutex);
        received = arrivals.count - receivedBefore;
    }
    const auto relayed = sequence - firstSequence;

    const double copy = memcpySeconds(cv::bgraBytesPerRow(width) * std::size_t(height));
    const double cpuPerFrame = relayed ? cpu / double(relayed) : 0;
    std::printf("camera bus %dx%d: latency median %.0f us, p95 %.0f us; memcpy of the frame %.0f us\n", width, height,
                median(latencies) * 1e6, percentile(latencies, 0.95) * 1e6, copy * 1e6);
    std::printf("camera bus %dx%d: %.0f frames/s relayed, %.0f frames/s reached the camera client (it skips what it is "
                "behind on), %llu offers found the queue full; CPU %.0f us per relayed frame\n",
                width, height, double(relayed) / wall, double(received) / wall, static_cast<unsigned long long>(dropped),
                cpuPerFrame * 1e6);
    std::printf("handoff/memcpy %dx%d: %.3f (CPU per frame; latency/memcpy %.3f; target below 0.1)\n", width, height,
                cpuPerFrame / copy, median(latencies) / copy);

    feeder.deviceStopStream(device, sink);
    camera.deviceStopStream(device, source);
    providerSource->provider()->stopService();
    std::filesystem::remove_all(dir);
    return true;
}

}  // namespace

int main() {
    // The relay logs its counts; keep the output to the results.
    oslog::ScopedLogCapture quiet;
    bool ok = run(1920, 1080, 200, 1.0);
    ok = run(3840, 2160, 100, 1.0) && ok;
    return ok ? 0 : 1;
}

// orvane-camera-feed: pushes numbered frames of a chosen size into the virtual camera's
// sink stream, as the app does, and reports what went in and what the extension sent on.
// One JSON object per line on stdout.
//
//   orvane-camera-feed [--size WxH] [--fps N] [--frames N] [--each]
//
//   --size WxH   frame size (default 1280x720)
//   --fps N      frames per second; 0 pushes as fast as the queue takes them (default 30)
//   --frames N   how many frames to offer, then stop (default: until SIGINT/SIGTERM)
//   --each       a line per frame offered, not only the summary

#include "camera_feeder.hpp"

#include "platform/corevideo/pixel_buffer_pool.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> stopRequested{false};
void requestStop(int) { stopRequested = true; }

struct Options {
    int width = 1280;
    int height = 720;
    int fps = 30;
    std::optional<std::uint64_t> frames;
    bool each = false;
};

const char* usage =
    "usage: orvane-camera-feed [--size WxH] [--fps N] [--frames N] [--each]\n";

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--each") {
            o.each = true;
        } else if (arg == "--size") {
            auto v = value();
            auto x = v ? v->find('x') : std::string_view::npos;
            if (x == std::string_view::npos || !parseNumber(v->substr(0, x), o.width) ||
                !parseNumber(v->substr(x + 1), o.height) || o.width <= 0 || o.height <= 0 ||
                o.width > cv::maxDimension || o.height > cv::maxDimension) {
                error = "--size takes WxH, each side 1 to 8192";
                return std::nullopt;
            }
        } else if (arg == "--fps") {
            auto v = value();
            if (!v || !parseNumber(*v, o.fps) || o.fps < 0 || o.fps > 1000) {
                error = "--fps takes 0 to 1000";
                return std::nullopt;
            }
        } else if (arg == "--frames") {
            auto v = value();
            std::uint64_t n = 0;
            if (!v || !parseNumber(*v, n)) {
                error = "--frames takes a count";
                return std::nullopt;
            }
            o.frames = n;
        } else {
            error = "unknown argument " + std::string(arg);
            return std::nullopt;
        }
    }
    return o;
}

std::mutex outputMutex;
void emit(const nlohmann::json& line) {
    std::lock_guard lock(outputMutex);
    std::puts(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

std::uint64_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = parse(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "orvane-camera-feed: %s\n%s", error.c_str(), usage);
        return 2;
    }
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    cmio::dal::BusClientOptions busOptions;
    busOptions.role = cmio::protocol::PeerRole::feeder;
    busOptions.name = "orvane-camera-feed";
    tools::CameraFeeder feeder(busOptions);

    // What the extension sent on, from its scheduled outputs (on the bus thread).
    std::mutex scheduledMutex;
    std::uint64_t scheduled = 0, lastScheduled = 0, scheduledGaps = 0;
    feeder.bus().setScheduledOutputHandler([&](cmio::ObjectID, const cmio::ScheduledOutput& output) {
        std::lock_guard lock(scheduledMutex);
        if (scheduled > 0 && output.sequenceNumber != lastScheduled + 1) ++scheduledGaps;
        ++scheduled;
        lastScheduled = output.sequenceNumber;
    });

    if (auto s = feeder.start(); s != cmio::status::ok) {
        emit({{"event", "error"}, {"text", feeder.lastError()}});
        return 1;
    }
    emit({{"event", "started"},
          {"device", feeder.device()},
          {"stream", feeder.sinkStream()},
          {"capacity", feeder.queue()->getCapacity()},
          {"width", options->width},
          {"height", options->height}});

    auto pool = cv::PixelBufferPool::create(options->width, options->height);
    std::uint64_t offered = 0, enqueued = 0, dropped = 0;
    bool lost = false;
    const auto interval = options->fps > 0 ? std::chrono::nanoseconds(1'000'000'000 / options->fps)
                                           : std::chrono::nanoseconds(0);
    auto next = std::chrono::steady_clock::now();
    const int timescale = options->fps > 0 ? options->fps : 30;
    while (!stopRequested && (!options->frames || offered < *options->frames)) {
        if (interval.count() > 0) {
            std::this_thread::sleep_until(next);
            next += interval;
        }
        auto image = pool ? pool->createPixelBuffer() : nullptr;
        if (!image) {
            emit({{"event", "error"}, {"text", "no memory for a frame"}});
            return 1;
        }
        ++offered;
        tools::paintNumberedFrame(*image, feeder.sequence() + 1);
        auto result = feeder.push(image, cm::MediaTime::make(std::int64_t(offered), timescale),
                                  cm::MediaTime::make(1, timescale));
        if (result == tools::CameraFeeder::Push::failed) {
            lost = true;
            emit({{"event", "error"}, {"text", "the sink stream is gone"}});
            break;
        }
        if (result == tools::CameraFeeder::Push::enqueued) {
            ++enqueued;
            if (options->each)
                emit({{"event", "enqueued"}, {"sequence", feeder.sequence()}, {"inode", inodeOf(image->fd())}});
        } else {
            ++dropped;
            if (options->each) emit({{"event", "dropped"}, {"after", feeder.sequence()}});
        }
    }
    // Let the extension take what is queued before stopping, so the summary is whole.
    for (int i = 0; i < 100 && !lost && feeder.queue()->getCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    feeder.stop();
    std::lock_guard lock(scheduledMutex);
    emit({{"event", "end"},
          {"offered", offered},
          {"enqueued", enqueued},
          {"dropped", dropped},
          {"scheduledOutputs", scheduled},
          {"lastScheduled", lastScheduled},
          {"scheduledGaps", scheduledGaps}});
    return lost ? 1 : 0;
}

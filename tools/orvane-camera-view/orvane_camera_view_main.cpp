// orvane-camera-view: a camera client of the camera bus. Lists the devices and streams,
// starts the source stream of the device "Orvane", and reports what arrives: frames per
// second, sizes, sequence numbers and their gaps. Can write one frame as a PNG file.
// One JSON object per line on stdout. When the extension goes away (a crash, a restart,
// an update) it says so ("lost"), tries again once a second and, with the new
// extension, starts the stream again ("restarted").
//
//   orvane-camera-view [--list] [--frames N] [--seconds S] [--each] [--png PATH [--png-frame K]]
//                      [--read-counter QUARTER_TURNS]
//
//   --list        list devices and streams, then exit
//   --frames N    stop after N frames
//   --seconds S   stop after S seconds (default: until SIGINT/SIGTERM or --frames)
//   --each        a line per frame, not only the reports once a second, with its
//                 presentation time and when it arrived (the monotonic clock, in ns)
//   --png PATH    write the K-th frame received (default the first) as PNG
//   --read-counter Q
//                 read the test phone's frame counter from every frame, the picture
//                 turned Q quarter turns clockwise (0 to 3); each frame line carries it
//                 (null when unreadable) and the end line sums up what was read

#include "png_writer.hpp"
#include "tools/orvane-phone/frame_counter_pattern.hpp"

#include "platform/cmio/bus_client.hpp"
#include "platform/cmio/properties.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <string_view>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::atomic<bool> stopRequested{false};
void requestStop(int) { stopRequested = true; }

struct Options {
    bool list = false;
    bool each = false;
    std::optional<std::uint64_t> frames;
    std::optional<double> seconds;
    std::optional<std::filesystem::path> png;
    std::uint64_t pngFrame = 1;
    std::optional<int> readCounter;  // quarter turns clockwise
};

const char* usage =
    "usage: orvane-camera-view [--list] [--frames N] [--seconds S] [--each] [--png PATH [--png-frame K]]"
    " [--read-counter QUARTER_TURNS]\n";

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options o;
    auto refuse = [&](std::string text) -> std::optional<Options> {
        error = std::move(text);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        std::uint64_t n = 0;
        if (arg == "--list") {
            o.list = true;
        } else if (arg == "--each") {
            o.each = true;
        } else if (arg == "--frames") {
            auto v = value();
            if (!v || !parseNumber(*v, n) || n == 0) return refuse("--frames takes a count of at least 1");
            o.frames = n;
        } else if (arg == "--seconds") {
            auto v = value();
            double s = 0;
            if (!v || !parseNumber(*v, s) || !(s > 0)) return refuse("--seconds takes a positive number");
            o.seconds = s;
        } else if (arg == "--png") {
            auto v = value();
            if (!v || v->empty()) return refuse("--png takes a file path");
            o.png = std::filesystem::path(std::string(*v));
        } else if (arg == "--png-frame") {
            auto v = value();
            if (!v || !parseNumber(*v, n) || n == 0) return refuse("--png-frame takes a frame number from 1");
            o.pngFrame = n;
        } else if (arg == "--read-counter") {
            auto v = value();
            if (!v || !parseNumber(*v, n) || n > 3) return refuse("--read-counter takes quarter turns from 0 to 3");
            o.readCounter = static_cast<int>(n);
        } else {
            return refuse("unknown argument " + std::string(arg));
        }
    }
    return o;
}

void emit(const json& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::puts(line.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

cmio::PropertyAddress address(std::uint32_t selector) { return cmio::PropertyAddress{selector}; }

std::optional<std::vector<std::uint32_t>> idList(cmio::dal::BusClient& bus, cmio::ObjectID object, std::uint32_t selector) {
    Bytes value;
    if (bus.getProperty(object, address(selector), value) != cmio::status::ok) return std::nullopt;
    return cmio::wire::decodeU32Array(value);
}

std::optional<std::string> text(cmio::dal::BusClient& bus, cmio::ObjectID object, std::uint32_t selector) {
    std::string out;
    if (bus.getPropertyString(object, address(selector), out) != cmio::status::ok) return std::nullopt;
    return out;
}

json timeJson(const cm::MediaTime& t) { return t.valid ? json{{"value", t.value}, {"timescale", t.timescale}} : json(); }

struct StreamInfo {
    cmio::ObjectID id = 0;
    std::string name;
    std::optional<std::uint32_t> direction;
};

// Lists everything (as lines) and returns the streams of the device named "Orvane".
std::optional<std::pair<cmio::ObjectID, std::vector<StreamInfo>>> listDevices(cmio::dal::BusClient& bus, bool print) {
    auto devices = idList(bus, cmio::systemObject, cmio::selector::devices);
    if (!devices) {
        emit({{"event", "error"}, {"text", "cannot list the devices: " + bus.lastErrorText()}});
        return std::nullopt;
    }
    if (print) emit({{"event", "provider"}, {"manufacturer", text(bus, cmio::systemObject, cmio::selector::manufacturer).value_or("")}});
    std::optional<std::pair<cmio::ObjectID, std::vector<StreamInfo>>> orvane;
    for (auto d : *devices) {
        auto name = text(bus, d, cmio::selector::name).value_or("");
        if (print) emit({{"event", "device"}, {"id", d}, {"name", name}, {"model", text(bus, d, cmio::selector::model).value_or("")}});
        std::vector<StreamInfo> streams;
        for (auto s : idList(bus, d, cmio::selector::streams).value_or(std::vector<std::uint32_t>{})) {
            StreamInfo info{s, text(bus, s, cmio::selector::name).value_or(""), std::nullopt};
            Bytes value;
            if (bus.getProperty(s, address(cmio::selector::direction), value) == cmio::status::ok)
                info.direction = cmio::wire::decodeU32(value);
            if (print) {
                json line{{"event", "stream"}, {"device", d}, {"id", s}, {"name", info.name}};
                line["direction"] = info.direction ? json(*info.direction) : json();
                if (bus.getProperty(s, address(cmio::selector::activeFormatIndex), value) == cmio::status::ok)
                    if (auto i = cmio::wire::decodeI32(value)) line["activeFormatIndex"] = *i;
                if (bus.getProperty(s, address(cmio::selector::frameDuration), value) == cmio::status::ok)
                    if (auto t = cmio::wire::decodeTime(value)) line["frameDuration"] = timeJson(*t);
                if (bus.getProperty(s, address(cmio::selector::formats), value) == cmio::status::ok)
                    if (auto f = cmio::wire::decodeFormats(value)) line["formats"] = f->size();
                emit(line);
            }
            streams.push_back(std::move(info));
        }
        if (name == "Orvane" && !orvane) orvane = std::pair{d, std::move(streams)};
    }
    return orvane;
}

// The device "Orvane" and its source stream, or the error line to show.
std::variant<std::pair<cmio::ObjectID, cmio::ObjectID>, std::string> findSource(cmio::dal::BusClient& bus, bool print) {
    auto orvane = listDevices(bus, print);
    if (!orvane) return std::string("no device named \"Orvane\"");
    for (const auto& s : orvane->second)
        if (s.direction == 1u) return std::pair{orvane->first, s.id};
    return std::string("the device has no source stream");
}

struct Frame {
    std::uint64_t number = 0;
    int width = 0;
    int height = 0;
    std::optional<std::uint64_t> sequence;
    std::uint64_t hostTimeNs = 0;
    std::uint64_t receivedNs = 0;  // this host's monotonic clock when the frame arrived
    std::optional<std::pair<std::int64_t, std::int32_t>> pts;  // value and timescale
    std::uint32_t discontinuity = 0;
    std::uint64_t inode = 0;
    std::vector<std::uint8_t> pixels;  // a copy, only of the frame that becomes the PNG
    std::size_t bytesPerRow = 0;
    std::optional<std::uint16_t> counter;  // with --read-counter, when readable
};

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = parse(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "orvane-camera-view: %s\n%s", error.c_str(), usage);
        return 2;
    }
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    cmio::dal::BusClientOptions busOptions;
    busOptions.role = cmio::protocol::PeerRole::cameraClient;
    busOptions.name = "orvane-camera-view";
    cmio::dal::BusClient bus(busOptions);
    if (bus.connect() != cmio::status::ok) {
        emit({{"event", "error"}, {"text", bus.lastErrorText()}});
        return 1;
    }
    if (options->list) return listDevices(bus, true) ? 0 : 1;
    auto found = findSource(bus, true);
    if (auto* why = std::get_if<std::string>(&found)) {
        emit({{"event", "error"}, {"text", *why}});
        return 1;
    }
    cmio::ObjectID device = std::get<0>(std::get<0>(found));
    std::atomic<cmio::ObjectID> source = std::get<1>(std::get<0>(found));

    // Frames arrive on the bus thread: take what is needed and let the buffer go at once,
    // so the extension never waits on this client.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Frame> frames;
    std::uint64_t received = 0;
    bus.setSampleHandler([&](const cmio::dal::ReceivedSample& sample) {
        if (sample.stream != source) return;
        const auto& image = sample.buffer->imageBuffer();
        Frame f;
        f.width = image->width();
        f.height = image->height();
        f.sequence = sample.sequence;
        f.hostTimeNs = sample.hostTimeNs;
        f.receivedNs = std::uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        if (const auto pts = sample.buffer->presentationTimeStamp(); pts.valid) f.pts = {pts.value, pts.timescale};
        f.discontinuity = sample.discontinuity;
        struct stat st {};
        if (::fstat(image->fd(), &st) == 0) f.inode = st.st_ino;
        if (options->readCounter) {
            if (const auto* data = image->data())
                f.counter = tools::FrameCounterPattern::readBGRA(data, static_cast<std::ptrdiff_t>(image->bytesPerRow()),
                                                                 f.width, f.height, *options->readCounter);
        }
        std::lock_guard lock(mutex);
        f.number = ++received;
        if (options->png && f.number == options->pngFrame) {
            if (const auto* data = image->data()) {
                f.pixels.assign(data, data + image->dataSize());
                f.bytesPerRow = image->bytesPerRow();
            }
        }
        frames.push_back(std::move(f));
        arrived.notify_one();
    });
    bus.setPropertiesChangedHandler([&](cmio::ObjectID object, const std::vector<cmio::protocol::PropertyValue>& values) {
        json line{{"event", "propertiesChanged"}, {"object", object}};
        for (const auto& v : values) {
            if (v.selector == cmio::selector::activeFormatIndex) {
                if (auto i = cmio::wire::decodeI32(v.data)) line["activeFormatIndex"] = *i;
            } else if (v.selector == cmio::selector::frameDuration) {
                if (auto t = cmio::wire::decodeTime(v.data)) line["frameDuration"] = timeJson(*t);
            }
        }
        emit(line);
    });

    if (auto s = bus.deviceStartStream(device, source); s != cmio::status::ok) {
        emit({{"event", "error"}, {"text", "cannot start the source stream: " + cmio::statusName(s) + " " + bus.lastErrorText()}});
        return 1;
    }
    emit({{"event", "started"}, {"device", device}, {"stream", source.load()}});

    // The extension gone: said once, then a new start tried once a second (the new
    // launch has new ids, so the device and its stream are looked up again).
    bool lost = false;
    auto nextAttempt = std::chrono::steady_clock::now();
    std::uint64_t generation = bus.generation();
    auto keepStreaming = [&] {
        if (bus.isConnected() && bus.generation() == generation) return;
        const auto now = std::chrono::steady_clock::now();
        if (!lost) {
            lost = true;
            nextAttempt = now + 1s;
            emit({{"event", "lost"}, {"text", "the camera extension went away; starting again once it is back"}});
        }
        if (now < nextAttempt) return;
        nextAttempt = now + 1s;
        if (bus.connect() != cmio::status::ok) return;
        auto again = findSource(bus, false);
        if (!std::holds_alternative<std::pair<cmio::ObjectID, cmio::ObjectID>>(again)) return;
        const auto [d, s] = std::get<0>(again);
        source = s;
        if (bus.deviceStartStream(d, s) != cmio::status::ok) return;
        device = d;
        generation = bus.generation();
        lost = false;
        emit({{"event", "restarted"}, {"device", device}, {"stream", s}, {"generation", generation}});
    };

    const auto started = std::chrono::steady_clock::now();
    auto reportAt = started + 1s;
    std::uint64_t total = 0, gaps = 0, restarts = 0;
    std::optional<std::uint64_t> lastSequence;
    std::map<std::string, std::uint64_t> sizes;
    // The counter: frames read, frames unreadable after the first readable one (a
    // damaged picture), and frames whose counter did not move forward (16 bits wrap).
    std::uint64_t countersRead = 0, countersUnreadable = 0, countersNotIncreasing = 0;
    std::optional<std::uint16_t> lastCounter;
    struct Second {
        std::uint64_t frames = 0, gaps = 0;
        std::optional<std::uint64_t> first, last;
        std::string size;
    } second;
    bool pngDone = !options->png;
    int status = 0;
    auto finished = [&] {
        if (stopRequested) return true;
        if (options->frames && total >= *options->frames && pngDone) return true;
        if (options->seconds && std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(*options->seconds))
            return true;
        return false;
    };
    while (!finished()) {
        keepStreaming();
        std::deque<Frame> batch;
        {
            std::unique_lock lock(mutex);
            arrived.wait_for(lock, 50ms, [&] { return !frames.empty(); });
            batch.swap(frames);
        }
        for (auto& f : batch) {
            if (options->frames && total >= *options->frames) break;
            ++total;
            std::string size = std::to_string(f.width) + "x" + std::to_string(f.height);
            ++sizes[size];
            std::uint64_t gap = 0;
            if (f.sequence) {
                if (lastSequence && *f.sequence > *lastSequence + 1) gap = *f.sequence - *lastSequence - 1;
                if (lastSequence && *f.sequence <= *lastSequence) ++restarts;  // the feeder started again
                lastSequence = f.sequence;
                if (!second.first) second.first = f.sequence;
                second.last = f.sequence;
            }
            gaps += gap;
            second.gaps += gap;
            if (options->readCounter) {
                if (f.counter) {
                    ++countersRead;
                    if (lastCounter && std::uint16_t(*f.counter - *lastCounter) - 1u >= 0x8000u) ++countersNotIncreasing;
                    lastCounter = f.counter;
                } else if (lastCounter) {
                    ++countersUnreadable;
                }
            }
            ++second.frames;
            second.size = size;
            if (options->each) {
                json line{{"event", "frame"}, {"n", f.number}, {"width", f.width}, {"height", f.height},
                          {"hostTimeNs", f.hostTimeNs}, {"receivedNs", f.receivedNs}, {"inode", f.inode},
                          {"discontinuity", f.discontinuity}};
                line["pts"] = f.pts ? json{{"value", f.pts->first}, {"timescale", f.pts->second}} : json();
                line["sequence"] = f.sequence ? json(*f.sequence) : json();
                if (gap) line["gap"] = gap;
                if (options->readCounter) line["counter"] = f.counter ? json(*f.counter) : json();
                emit(line);
            }
            if (!f.pixels.empty()) {
                std::string why;
                if (tools::writePng(*options->png, f.width, f.height, f.pixels.data(), f.bytesPerRow, why)) {
                    emit({{"event", "png"}, {"path", options->png->string()}, {"n", f.number}, {"width", f.width},
                          {"height", f.height}});
                } else {
                    emit({{"event", "error"}, {"text", "cannot write " + options->png->string() + ": " + why}});
                    status = 1;
                }
                pngDone = true;
            }
        }
        if (auto now = std::chrono::steady_clock::now(); now >= reportAt) {
            json line{{"event", "report"}, {"fps", second.frames}, {"size", second.size}, {"gaps", second.gaps}};
            line["firstSequence"] = second.first ? json(*second.first) : json();
            line["lastSequence"] = second.last ? json(*second.last) : json();
            emit(line);
            second = Second{};
            reportAt += 1s;
            if (reportAt < now) reportAt = now + 1s;
        }
    }
    if (!lost) bus.deviceStopStream(device, source);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    json end{{"event", "end"}, {"frames", total}, {"seconds", elapsed}, {"fps", elapsed > 0 ? double(total) / elapsed : 0.0},
             {"gaps", gaps}, {"restarts", restarts}, {"sizes", sizes}};
    if (options->readCounter)
        end["counter"] = {{"read", countersRead}, {"unreadable", countersUnreadable}, {"notIncreasing", countersNotIncreasing}};
    emit(end);
    if (options->png && !pngDone) {
        emit({{"event", "error"}, {"text", "no frame was written as PNG"}});
        status = 1;
    }
    return status;
}

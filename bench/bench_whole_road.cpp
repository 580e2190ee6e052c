// The whole road, phone → link → app → extension → camera client, at the camera's pace,
// against raw libavcodec decode of the same stream, measured in the same run:
//
//   phone:   an OrvaneLink listener in this process sending a recorded HEVC stream (made
//            at start with libx265 from the tests' pattern with film grain, about the bits
//            of a phone camera) at 60 fps for 1080p, then at 30 fps for 4K;
//   app:     the real LinkController (OrvaneLink dialer over loopback, decoder, rotator,
//            sink writer) on this process's Qt event loop;
//   extension and camera client: orvanecam-extension and orvane-camera-view as child
//            processes on a private runtime directory.
//
// For each size it prints the frames per second the camera client received, the CPU
// seconds all of it spent per second of video (this process, which includes the phone's
// sealing and sending, plus the extension and the client) against the CPU seconds raw
// libavcodec decode spends per second of the same video, and the latency from the
// phone's send to the camera client's receipt (median, p99) with what it adds over one
// raw decode of a frame. Run it inside tests/platform/net/run-in-private-avahi.sh
// (scripts/bench does).

// Before any Qt header: the link service has a member named emit.
#include "tools/orvane-link/tool_common.hpp"

#include "app/core/app_services.hpp"
#include "app/core/link_controller.hpp"
#include "link/video_payloads.hpp"
#include "platform/oslog/logger.hpp"
#include "bench/raw_hevc_decoder.hpp"
#include "tests/app/core/hevc_fixture.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

std::uint64_t nowNs() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

double processCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc/<pid>/stat.
double childCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A child process whose stdout lines go to a handler on a thread of their own.
class Child {
public:
    Child(std::vector<std::string> argv, std::function<void(const std::string&)> onLine) : onLine_(std::move(onLine)) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            std::string pending;
            char buffer[65536];
            for (;;) {
                const auto n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, std::size_t(n));
                for (std::size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1))
                    onLine_(pending.substr(0, at));
            }
            ::close(fd);
        });
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    pid_t pid() const { return pid_; }

private:
    std::function<void(const std::string&)> onLine_;
    pid_t pid_ = -1;
    std::thread reader_;
};

struct Case {
    const char* name;
    int width, height, fps, frames;
};

fixtures::HevcFixture makeStream(const Case& c) {
    fixtures::HevcFixtureOptions options;
    options.width = c.width;
    options.height = c.height;
    options.frames = 30;
    options.keyframeInterval = 30;  // one keyframe: each loop of the stream starts on it
    options.preset = "ultrafast";
    options.crf = 22;
    options.grain = 6;
    return fixtures::makeHevcFixture(options);
}

struct Raw {
    double fps = 0;          // unpaced
    double cpuPerVideoSecond = 0;
    double msPerFrame = 0;
};

// libavcodec alone with the app's threading, the stream's frames as packets, unpaced.
Raw rawDecode(const fixtures::HevcFixture& stream, const Case& c) {
    bench::RawHevcDecoder decoder(stream);
    Raw raw;
    if (!decoder.isOpen()) return raw;
    int received = 0;
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < c.frames; ++i) received += decoder.decode(std::size_t(i));
    received += decoder.drain();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCpuSeconds() - cpu0;
    raw.fps = received / wall;
    raw.cpuPerVideoSecond = cpu / (double(received) / c.fps);
    raw.msPerFrame = 1000.0 * wall / received;
    return raw;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(double(v.size()) * p))];
}

}  // namespace

int main() {
    if (!std::getenv("ORVANE_PRIVATE_AVAHI")) {
        std::fprintf(stderr, "bench_whole_road: run it inside tests/platform/net/run-in-private-avahi.sh\n");
        return 2;
    }
    oslog::ScopedLogCapture quiet;
    const std::vector<Case> cases = {{"1080p60", 1920, 1080, 60, 360}, {"4K30", 3840, 2160, 30, 180}};
    std::vector<fixtures::HevcFixture> streams;
    for (const auto& c : cases) streams.push_back(makeStream(c));
    std::vector<Raw> raws;
    for (std::size_t i = 0; i < cases.size(); ++i) raws.push_back(rawDecode(streams[i], cases[i]));

    char pattern[] = "/tmp/orvane-bench-road-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    int argc = 1;
    char name[] = "bench_whole_road";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    auto extension = std::make_unique<Child>(std::vector<std::string>{ORVANECAM_EXTENSION_BIN}, [](const std::string&) {});
    const auto socket = dir / "orvanecam" / "camera-bus.sock";
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The camera client's receipt time of every frame, by presentation time value.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, std::uint64_t> receivedAt;
    auto viewer = std::make_unique<Child>(std::vector<std::string>{ORVANE_CAMERA_VIEW_BIN, "--each"}, [&](const std::string& line) {
        const auto e = nlohmann::json::parse(line, nullptr, false);
        if (!e.is_object() || e.value("event", "") != "frame" || !e["pts"].is_object()) return;
        std::lock_guard lock(mutex);
        receivedAt[e["pts"].value("value", std::int64_t(0))] = e.value("receivedNs", std::uint64_t(0));
        changed.notify_all();
    });

    // The phone: streams once the app has asked for video.
    tools::LinkHost phoneHost;
    std::shared_ptr<link::OrvaneLink> phone;
    std::optional<link::LinkPeerID> viewerPeer;
    phone = phoneHost.start(net::SysfsClassifier{}, link::LinkIdentity(), link::OrvaneLink::Role::listener,
                            "Bench Phone", nullptr, [&] {
                                phone->events()->drain([&](link::LinkEvent event) {
                                    auto* r = event.get<link::LinkEvent::Received>();
                                    if (!r || r->frame.kind != link::LinkFrame::Kind::streamConfig) return;
                                    std::lock_guard lock(mutex);
                                    viewerPeer = r->id;
                                    changed.notify_all();
                                });
                            });
    phone->advertise("Bench Phone");

    app::AppServices services;
    services.standardDefaults = std::make_shared<defaults::MemoryDefaults>();
    services.defaults = services.standardDefaults;
    services.displayName = "Bench Desktop";
    services.makeLink = app::productionLinkFactory();
    auto controller = std::make_unique<app::LinkController>(services);

    struct Phase {
        std::vector<std::uint64_t> sentAt;
        std::int64_t firstPts = 0;
        double cpuSelf = 0, cpuExtension = 0, cpuViewer = 0;
    };
    std::vector<Phase> phases(cases.size());
    std::atomic<int> status{0};
    std::thread phoneThread([&] {
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return viewerPeer.has_value(); })) {
                std::fprintf(stderr, "bench_whole_road: the app never linked with the phone\n");
                status = 1;
                QMetaObject::invokeMethod(&application, [] { QCoreApplication::quit(); });
                return;
            }
        }
        std::int64_t pts = 0;
        for (std::size_t p = 0; p < cases.size(); ++p) {
            const Case& c = cases[p];
            Phase& phase = phases[p];
            phone->send(link::videoFormatFrame(link::VideoParameterSets{streams[p].parameterSets}), *viewerPeer);
            // A second of warm-up (the sink opening, the decoder's first frames) before measuring.
            const int warmup = c.fps;
            phase.firstPts = pts + warmup;
            double cpu0 = 0, ext0 = 0, view0 = 0;
            const auto start = Clock::now();
            for (int i = 0; i < warmup + c.frames; ++i) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(double(i) / c.fps)));
                if (i == warmup) {
                    cpu0 = processCpuSeconds();
                    ext0 = childCpuSeconds(extension->pid());
                    view0 = childCpuSeconds(viewer->pid());
                }
                link::EncodedVideoFrame frame = streams[p].frames[std::size_t(i) % streams[p].frames.size()];
                frame.ptsValue = pts++;
                frame.ptsTimescale = c.fps;
                if (i >= warmup) phase.sentAt.push_back(nowNs());
                phone->send(link::videoFrameFrame(frame), *viewerPeer);
            }
            // The last frames' way through, then the totals.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            phase.cpuSelf = processCpuSeconds() - cpu0;
            phase.cpuExtension = childCpuSeconds(extension->pid()) - ext0;
            phase.cpuViewer = childCpuSeconds(viewer->pid()) - view0;
        }
        QMetaObject::invokeMethod(&application, [] { QCoreApplication::quit(); });
    });
    controller->start();
    QCoreApplication::exec();
    phoneThread.join();
    controller.reset();
    phoneHost.stop();
    viewer.reset();
    extension.reset();
    std::filesystem::remove_all(dir);
    if (status != 0) return status;

    for (std::size_t p = 0; p < cases.size(); ++p) {
        const Case& c = cases[p];
        const Phase& phase = phases[p];
        const Raw& raw = raws[p];
        std::vector<double> latencies;
        std::uint64_t first = 0, last = 0;
        {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < phase.sentAt.size(); ++i) {
                const auto it = receivedAt.find(phase.firstPts + std::int64_t(i));
                if (it == receivedAt.end()) continue;
                latencies.push_back(double(it->second - phase.sentAt[i]) / 1e6);
                first = first ? std::min(first, it->second) : it->second;
                last = std::max(last, it->second);
            }
        }
        const double videoSeconds = double(c.frames) / c.fps;
        const double received = double(latencies.size());
        const double fps = last > first ? (received - 1) / (double(last - first) / 1e9) : 0;
        const double cpu = (phase.cpuSelf + phase.cpuExtension + phase.cpuViewer) / videoSeconds;
        const double median = percentile(latencies, 0.5);
        std::printf("whole road %s: %.1f frames/s at the camera client (%zu of %d frames; raw decode %.0f frames/s "
                    "unpaced)\n",
                    c.name, fps, latencies.size(), c.frames, raw.fps);
        std::printf("whole road %s: CPU %.2f s per second of video (app+phone %.2f, extension %.2f, client %.2f) "
                    "against raw decode %.2f s: %.2f×\n",
                    c.name, cpu, phase.cpuSelf / videoSeconds, phase.cpuExtension / videoSeconds,
                    phase.cpuViewer / videoSeconds, raw.cpuPerVideoSecond,
                    raw.cpuPerVideoSecond > 0 ? cpu / raw.cpuPerVideoSecond : 0.0);
        std::printf("whole road %s: latency phone send → camera client median %.1f ms, p99 %.1f ms; added over one "
                    "raw decode (%.1f ms per frame): %.1f ms\n",
                    c.name, median, percentile(latencies, 0.99), raw.msPerFrame, median - raw.msPerFrame);
        if (latencies.empty()) status = 1;
    }
    return status;
}

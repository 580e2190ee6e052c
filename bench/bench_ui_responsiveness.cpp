// How long work posted to the UI thread waits while the app shows 1080p60 video: the
// whole window (controller, preview, control panel) on the fake link service, fed
// videoFrame events at 60 per second from another thread as the link's thread feeds
// them, decoded by the real decoder and painted by the preview widget, offscreen.
//
// A probe thread posts a task to the UI thread every 4 ms and the task notes how long
// it waited. Printed: the waits' median, 99th percentile and maximum with the window
// idle (the baseline of this run) and while streaming, then
// "ui task p99 / frame interval 1080p60: <ratio>", which must stay below 1.

#include "app/core/link_controller.hpp"
#include "app/support/test_services.hpp"
#include "app/ui/orvane_cam_app.hpp"
#include "link/video_payloads.hpp"
#include "platform/sysext/fake_backend.hpp"
#include "tests/app/core/hevc_fixture.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr double frameIntervalMs = 1000.0 / 60.0;
constexpr auto probeEvery = std::chrono::milliseconds(4);

struct Waits {
    std::vector<double> ms;
    double at(double q) const {
        if (ms.empty()) return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
    }
};

// Runs the UI thread for the duration while a probe thread posts to it.
Waits probe(std::chrono::milliseconds duration) {
    Waits waits;
    std::atomic<bool> running{true};
    std::thread prober([&] {
        while (running.load()) {
            const auto posted = Clock::now();
            QMetaObject::invokeMethod(
                qApp,
                [&waits, posted] {
                    waits.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
                },
                Qt::QueuedConnection);
            std::this_thread::sleep_for(probeEvery);
        }
    });
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
    running = false;
    prober.join();
    QCoreApplication::processEvents();
    return waits;
}

void print(const char* name, const Waits& w) {
    std::printf("%-28s %5zu tasks  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n", name, w.ms.size(), w.at(0.5),
                w.at(0.99), w.at(1.0));
}

}  // namespace

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!getenv("XDG_RUNTIME_DIR")) {
        static char dir[] = "/tmp/orvane-bench-XXXXXX";
        if (mkdtemp(dir)) setenv("XDG_RUNTIME_DIR", dir, 1);
    }
    int argc = 1;
    char name[] = "bench_ui_responsiveness";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);

    fixtures::HevcFixtureOptions options;
    options.width = 1920;
    options.height = 1080;
    options.frames = 30;
    options.keyframeInterval = 30;
    options.preset = "ultrafast";
    options.crf = 22;
    options.grain = 6;
    options.ptsStep = 10;  // 60 fps at timescale 600
    const auto stream = fixtures::makeHevcFixture(options);

    apptest::TestServices parts;
    parts.link->completesAtOnce = true;
    auto extensions = std::make_shared<sysext::FakeBackend>();
    app::ui::OrvaneCamApp app(parts.services(), [&] {
        return std::make_unique<app::ExtensionManager>(extensions, "/nonexistent");
    });
    app.show();
    const link::LinkPeerID peer{1};
    parts.link->emitEvent(link::LinkEvent::peerConnected(peer, "Bench Phone", "connected via lo"));
    parts.link->emitEvent(link::LinkEvent::sessionEstablished(peer, "Bench Phone"));
    parts.link->emitEvent(link::LinkEvent::received(peer, link::videoFormatFrame({stream.parameterSets})));
    apptest::runUiTasks();

    const Waits idle = probe(std::chrono::milliseconds(1500));

    std::atomic<bool> feeding{true};
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        auto next = Clock::now();
        std::int64_t pts = 0;
        for (std::size_t i = 0; feeding.load(); ++i) {
            link::EncodedVideoFrame frame = stream.frames[i % stream.frames.size()];
            frame.ptsValue = pts;
            pts += options.ptsStep;
            parts.link->emitEvent(link::LinkEvent::received(peer, link::videoFrameFrame(frame)));
            fed.fetch_add(1);
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    });
    // Let the decoder settle on the stream, then measure.
    probe(std::chrono::milliseconds(500));
    const bool showing = app.link().preview()->hasFrames();
    const Waits streaming = probe(std::chrono::milliseconds(3000));
    feeding = false;
    feeder.join();

    print("idle window", idle);
    print("1080p60 into the preview", streaming);
    std::printf("frames fed %d, preview showing frames: %s\n", fed.load(), showing ? "yes" : "no");
    std::printf("ui task p99 / frame interval 1080p60: %.3f (idle: %.3f)\n", streaming.at(0.99) / frameIntervalMs,
                idle.at(0.99) / frameIntervalMs);
    app.window().close();
    return showing ? 0 : 1;
}

// media_dialer: the desktop's media path without its UI, for the end-to-end test.
// It dials a phone, asks for a stream format, decodes the phone's HEVC stream,
// turns each picture by the given rotation and pushes it into the virtual
// camera's sink stream, the way the app's controller does: frames are dropped
// until the first keyframe, and the writer starts on the first decoded frame.
//
//   media_dialer --stream-config WxH@FPS --rotation 0|90|180|270 --runtime-dir DIR
//                [--path auto|usb|wifi] [--classify IF=TYPE,...]
//
// DIR is the runtime directory whose camera bus the extension serves. Prints
// plain lines: "session established", "writer started WxH", "enqueued N" every
// 30 frames, and "writer lost" when the sink stream goes away.

#include "app/core/frame_rotator.hpp"
#include "app/core/output_rotation.hpp"
#include "app/core/sink_stream_writer.hpp"
#include "app/core/video_decoder.hpp"
#include "link/stream_config.hpp"
#include "link/video_payloads.hpp"
#include "tools/orvane-link/link_probe.hpp"
#include "tools/orvane-link/tool_common.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

using namespace orvane;

namespace {

struct Options {
    link::LinkPath path = link::LinkPath::auto_;
    std::optional<link::StreamConfig> streamConfig;
    app::OutputRotation rotation = app::OutputRotation::upright;
    std::string runtimeDir;
    std::optional<net::InterfaceClassifier> classifier;
};

Options parse(int argc, char** argv) {
    Options o;
    bool rotationGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) throw tools::UsageError(fmt::format("{} needs a value", tools::terminalText(arg)));
        const std::string_view value = argv[++i];
        if (arg == "--stream-config") {
            o.streamConfig = tools::parseStreamConfig(value);
        } else if (arg == "--rotation") {
            if (value == "0") o.rotation = app::OutputRotation::upright;
            else if (value == "90") o.rotation = app::OutputRotation::rotatedRight;
            else if (value == "180") o.rotation = app::OutputRotation::upsideDown;
            else if (value == "270") o.rotation = app::OutputRotation::rotatedLeft;
            else throw tools::UsageError("--rotation takes 0, 90, 180 or 270");
            rotationGiven = true;
        } else if (arg == "--runtime-dir") {
            if (value.empty()) throw tools::UsageError("--runtime-dir needs a directory");
            o.runtimeDir = std::string(value);
        } else if (arg == "--path") {
            const auto parsed = link::linkPath(value);
            if (!parsed) throw tools::UsageError("--path takes auto, usb or wifi");
            o.path = *parsed;
        } else if (arg == "--classify") {
            o.classifier = tools::parseClassifier(value);
        } else {
            throw tools::UsageError(fmt::format("unknown option {}", tools::terminalText(arg)));
        }
    }
    if (!o.streamConfig || !rotationGiven || o.runtimeDir.empty()) {
        throw tools::UsageError("--stream-config, --rotation and --runtime-dir are needed");
    }
    return o;
}

// Turned frames wait here for the main thread, where the writer lives.
class Handoff {
public:
    explicit Handoff(std::function<void()> wake) : wake_(std::move(wake)) {}
    void push(cm::SampleBufferRef frame) {
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
        }
        wake_();
    }
    std::deque<cm::SampleBufferRef> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(frames_, {});
    }

private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<cm::SampleBufferRef> frames_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const tools::UsageError& e) {
        fmt::print(stderr, "media_dialer: {}\n", e.what());
        return 2;
    }
    // The camera bus lives in the runtime directory; the writer's bus client reads it.
    ::setenv("XDG_RUNTIME_DIR", options.runtimeDir.c_str(), 1);

    tools::MainLoop loop;  // before any other thread starts
    Handoff handoff(loop.waker());
    app::SinkStreamWriter writer;
    auto rotator = app::FrameRotator::make();
    rotator->setRotation(options.rotation);
    auto decoder = std::make_unique<app::VideoDecoder>();
    decoder->setOnFrame([&](cm::SampleBufferRef frame) {
        rotator->process(std::move(frame), [&](cm::SampleBufferRef turned) { handoff.push(std::move(turned)); });
    });

    tools::LinkHost host;
    const link::LinkIdentity identity;
    auto service = host.start(options.classifier.value_or(net::SysfsClassifier{}), identity,
                              link::OrvaneLink::Role::dialer, "media_dialer", nullptr, loop.waker());
    service->setReceiveLivenessEnabled(true);
    service->discover(options.path);

    bool sawKeyframe = false;
    std::uint64_t enqueued = 0;
    const auto handle = [&](const link::LinkEvent& event) {
        if (const auto* established = event.get<link::LinkEvent::SessionEstablished>()) {
            tools::printLine(stdout, "session established");
            service->send(link::streamConfigFrame(*options.streamConfig), established->id);
            return;
        }
        const auto* received = event.get<link::LinkEvent::Received>();
        if (!received) return;
        const auto& frame = received->frame;
        if (frame.kind == link::LinkFrame::Kind::videoFormat) {
            if (const auto sets = link::VideoParameterSets::decode(frame.payload)) decoder->configure(sets->sets);
        } else if (frame.kind == link::LinkFrame::Kind::videoFrame) {
            // Read in place; the stamp of the frame's last byte travels to the writer.
            const auto access = link::EncodedVideoFrameView::read(frame.payload);
            if (!access) return;
            if (!sawKeyframe && !access->isKeyframe) return;
            sawKeyframe = true;
            decoder->decode(*access, received->lastByteAt);
        }
    };
    const auto onWake = [&] {
        service->events()->drain(handle);
        for (auto& frame : handoff.take()) {
            if (!writer.isRunning()) {
                const auto& image = frame->imageBuffer();
                if (!writer.start()) continue;
                tools::printLine(stdout, fmt::format("writer started {}x{}", image->width(), image->height()));
            }
            writer.enqueue(frame);
            if (!writer.isRunning()) {
                tools::printLine(stdout, "writer lost");
                continue;
            }
            if (++enqueued % 30 == 0) tools::printLine(stdout, fmt::format("enqueued {}", enqueued));
        }
    };
    loop.run(onWake);

    // Teardown in the order the pictures flow: nothing decoded reaches a gone rotator or writer.
    decoder.reset();
    rotator.reset();
    writer.stop();
    host.stop();
    return 0;
}

// What a real camera app gets from the real orvanecam-extension through PipeWire: the
// extension on the private PipeWire and WirePlumber of scripts/services.d/20-pipewire.sh,
// read by GStreamer's pipewiresrc in gst-launch-1.0, the frames converted to BGRA by
// GStreamer itself (so YUV is decoded with the colorimetry GStreamer assumes). Skipped
// when that PipeWire (ORVANE_PIPEWIRE_RUNTIME_DIR) or pipewiresrc is not there.
#include "extension_test_support.hpp"

#include "camera_feeder.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "tools/orvane-phone/frame_counter_pattern.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

namespace orvane::extensiontest {
namespace {

using json = nlohmann::json;
using tools::FrameCounterPattern;

std::optional<std::string> privatePipeWire() {
    const char* dir = std::getenv("ORVANE_PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) return std::nullopt;
    return (std::filesystem::path(dir) / "pipewire-0").string();
}

// A program's path on PATH (the children are spawned by path); the name when not found.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return name;
}

struct Colour {
    int r = 0, g = 0, b = 0;
};

bool near(const std::uint8_t* bgra, const Colour& c, int tolerance) {
    return std::abs(bgra[2] - c.r) <= tolerance && std::abs(bgra[1] - c.g) <= tolerance &&
           std::abs(bgra[0] - c.b) <= tolerance;
}

// What one gst-launch-1.0 run received: the format pipewiresrc negotiated and every
// buffer, turned into BGRA by GStreamer.
struct Capture {
    std::string format;  // "BGRA", "YUY2", "I420"
    int width = 0;
    int height = 0;
    std::vector<std::vector<std::uint8_t>> frames;
    const std::uint8_t* pixel(std::size_t frame, int x, int y) const {
        return frames[frame].data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    }
};

// The bars' offset in a row decoded from YUV: the offset whose bar colours match every
// sampled pixel away from the bar edges, within the tolerance of a round trip through YUV.
std::optional<int> tolerantBarOffset(const std::uint8_t* row, int width, int tolerance) {
    const int barWidth = width / 8;
    for (int offset = 0; offset < width; ++offset) {
        bool matches = true;
        for (int x = 0; x < width && matches; x += 7) {
            const int within = (offset + x) % barWidth;
            if (within < 4 || within > barWidth - 4) continue;
            const auto c = barColor(x, width, std::uint64_t(offset));
            matches = near(row + 4 * std::size_t(x), {c.red, c.green, c.blue}, tolerance);
        }
        if (matches) return offset;
    }
    return std::nullopt;
}

// A fed frame: its number in the frame counter blocks at the top, pure green below.
void paintCountedGreen(cv::PixelBuffer& buffer, std::uint16_t counter) {
    const int width = buffer.width();
    const int blockWidth = width / FrameCounterPattern::bits;
    for (int y = 0; y < buffer.height(); ++y) {
        std::uint8_t* row = buffer.baseAddress() + std::size_t(y) * buffer.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            std::uint8_t b = 0, g = 255, r = 0;
            if (y < 2 * FrameCounterPattern::rowHeight) {
                const int block = std::min(x / blockWidth, FrameCounterPattern::bits - 1);
                const bool bit = (counter >> (FrameCounterPattern::bits - 1 - block)) & 1u;
                const bool white = bit != (y >= FrameCounterPattern::rowHeight);
                b = g = r = white ? 255 : 0;
            }
            std::uint8_t* p = row + 4 * std::size_t(x);
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
}

// Feeds counted green frames of a size that can change, about 30 a second, as the app does.
class Feeder {
public:
    explicit Feeder(const std::filesystem::path& socketPath)
        : feeder_(busOptions(socketPath, protocol::PeerRole::feeder, "pipewire test feeder")) {}
    ~Feeder() { stop(); }

    bool start(int width, int height) {
        setSize(width, height);
        if (feeder_.start() != 0) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void setSize(int width, int height) {
        std::lock_guard lock(mutex_);
        width_ = width;
        height_ = height;
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        feeder_.stop();
    }
    std::uint16_t lastCounter() const { return counter_; }
    tools::CameraFeeder& feeder() { return feeder_; }

private:
    void run() {
        std::map<std::pair<int, int>, std::shared_ptr<cv::PixelBufferPool>> pools;
        while (running_) {
            std::pair<int, int> size;
            {
                std::lock_guard lock(mutex_);
                size = {width_, height_};
            }
            auto& pool = pools[size];
            if (!pool) pool = cv::PixelBufferPool::create(size.first, size.second);
            if (auto image = pool->createPixelBuffer()) {
                const std::uint16_t next = std::uint16_t(counter_ + 1);
                paintCountedGreen(*image, next);
                if (feeder_.push(image, cm::MediaTime::make(next, 30), cm::MediaTime::make(1, 30)) ==
                    tools::CameraFeeder::Push::enqueued)
                    counter_ = next;
            }
            std::this_thread::sleep_for(33ms);
        }
    }

    tools::CameraFeeder feeder_;
    std::mutex mutex_;
    int width_ = 0, height_ = 0;
    std::atomic<std::uint16_t> counter_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class PipeWireConsumers : public ExtensionProcessTest {
protected:
    void SetUp() override {
        auto socket = privatePipeWire();
        if (!socket)
            GTEST_SKIP() << "ORVANE_PIPEWIRE_RUNTIME_DIR is not set: this test needs the private PipeWire of "
                            "scripts/test-services (scripts/services.d/20-pipewire.sh)";
        remote = *socket;
        ChildProcess inspect({onPath("gst-inspect-1.0"), "pipewiresrc"}, pipewireEnvironment());
        if (inspect.wait(60s) != 0) GTEST_SKIP() << "GStreamer's pipewiresrc is not installed (scripts/deps installs it)";
        ExtensionProcessTest::SetUp();
        ASSERT_TRUE(extension);
        serial = nodeSerial();
        ASSERT_TRUE(serial) << "the extension's node never appeared in PipeWire\n" << extension->transcript();
    }

    std::map<std::string, std::string> pipewireEnvironment() const {
        return {{"PIPEWIRE_REMOTE", remote}, {"GST_DEBUG", "0"}};
    }
    std::map<std::string, std::string> extensionEnvironment() const override {
        auto env = environment();
        env["PIPEWIRE_REMOTE"] = remote;
        return env;
    }

    // The object.serial of the node this test's extension published (other tests run
    // their own extensions on the same PipeWire, under the same node name).
    std::optional<std::string> nodeSerial() {
        std::optional<std::string> found;
        eventually(
            [&] {
                ChildProcess dump({onPath("pw-dump")}, pipewireEnvironment());
                if (dump.wait(10s) != 0) return false;
                std::string text;
                for (const auto& line : dump.out()) text += line + "\n";
                auto objects = json::parse(text, nullptr, false);
                if (!objects.is_array()) return false;
                auto propsOf = [](const json& o) { return o.value("info", json::object()).value("props", json::object()); };
                // The extension's PipeWire client, by its process id, then that client's node.
                std::optional<int> client;
                for (const auto& o : objects)
                    if (o.value("type", "") == "PipeWire:Interface:Client" &&
                        propsOf(o).value("application.process.id", -1) == extension->pid())
                        client = o.value("id", -1);
                if (!client) return false;
                for (const auto& o : objects) {
                    const auto props = propsOf(o);
                    if (o.value("type", "") != "PipeWire:Interface:Node" || props.value("client.id", -1) != *client ||
                        props.value("node.name", "") != "orvane-camera" || !props.contains("object.serial"))
                        continue;
                    found = props["object.serial"].dump();
                    return true;
                }
                return false;
            },
            20s);
        return found;
    }

    // Runs a consumer for that many buffers: pipewiresrc linked to the node, the caps
    // filter's choice, GStreamer's conversion to BGRA, the frames in a file.
    Capture consume(const std::string& caps, int buffers) {
        const auto path = dir.path() / ("capture-" + std::to_string(++captures) + ".raw");
        ChildProcess gst({onPath("gst-launch-1.0"), "-v", "pipewiresrc", "target-object=" + *serial,
                          "num-buffers=" + std::to_string(buffers), "!", caps, "!", "videoconvert", "!",
                          "video/x-raw,format=BGRA", "!", "filesink", "location=" + path.string()},
                         pipewireEnvironment());
        Capture capture;
        const auto status = gst.wait(60s);
        EXPECT_EQ(status, 0) << gst.transcript();
        if (status != 0) return capture;
        // "…GstPipeWireSrc:pipewiresrc0.GstPad:src: caps = video/x-raw, format=(string)YUY2, width=(int)1280, …"
        const std::regex source(R"(pipewiresrc0\.GstPad:src: caps = video/x-raw, format=\(string\)(\w+), width=\(int\)(\d+), height=\(int\)(\d+))");
        for (const auto& line : gst.out()) {
            std::smatch m;
            if (std::regex_search(line, m, source)) {
                capture.format = m[1];
                capture.width = std::stoi(m[2]);
                capture.height = std::stoi(m[3]);
            }
        }
        EXPECT_GT(capture.width, 0) << "no caps in the output\n" << gst.transcript();
        if (capture.width <= 0) return capture;
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t frameSize = 4 * std::size_t(capture.width) * std::size_t(capture.height);
        for (std::size_t at = 0; at + frameSize <= bytes.size(); at += frameSize)
            capture.frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + frameSize));
        EXPECT_EQ(capture.frames.size(), std::size_t(buffers));
        return capture;
    }

    // Every frame shows a fed frame whole: a readable counter at the top, green from just
    // below it to the bottom edge (a letterboxed frame has black bands there). The
    // counters rise: the frames arrive in order. The counters, for more checks.
    std::vector<std::uint16_t> expectFullFedFrames(const Capture& c, int width, int height) {
        std::vector<std::uint16_t> counters;
        EXPECT_EQ(c.width, width);
        EXPECT_EQ(c.height, height);
        if (c.width != width || c.height != height) return counters;
        for (std::size_t f = 0; f < c.frames.size(); ++f) {
            auto counter = FrameCounterPattern::readBGRA(c.frames[f].data(), 4 * std::ptrdiff_t(width), width, height);
            EXPECT_TRUE(counter) << "frame " << f << " carries no counter: not a fed frame, or not whole";
            if (counter) counters.push_back(*counter);
            for (auto [x, y] : {std::pair{width / 2, 2 * FrameCounterPattern::rowHeight + 4}, std::pair{width / 2, height / 2},
                                std::pair{width / 2, height - 1}, std::pair{0, height / 2}, std::pair{width - 1, height / 2}}) {
                const auto* p = c.pixel(f, x, y);
                if (near(p, {0, 255, 0}, 10)) continue;
                ADD_FAILURE() << c.format << " frame " << f << " at (" << x << ", " << y << ") is " << int(p[2]) << ","
                              << int(p[1]) << "," << int(p[0]) << ", not pure green";
                break;
            }
        }
        for (std::size_t i = 1; i < counters.size(); ++i)
            EXPECT_LT(counters[i - 1], counters[i]) << "frames out of order";
        return counters;
    }

    std::string remote;
    std::optional<std::string> serial;
    int captures = 0;
};

// No feeder: each pixel format carries the moving colour bars in their true colours.
TEST_F(PipeWireConsumers, EachPixelFormatShowsTheBarsInTheirColours) {
    for (std::string format : {"BGRA", "YUY2", "I420"}) {
        SCOPED_TRACE(format);
        auto c = consume("video/x-raw,format=" + format, 6);
        ASSERT_EQ(c.format, format);
        EXPECT_EQ(c.width, 1280);
        EXPECT_EQ(c.height, 720);
        std::set<int> offsets;
        for (std::size_t f = 0; f < c.frames.size(); ++f) {
            for (int y : {0, c.height / 2, c.height - 1}) {
                auto offset = tolerantBarOffset(c.pixel(f, 0, y), c.width, format == "BGRA" ? 0 : 10);
                ASSERT_TRUE(offset) << "frame " << f << " row " << y << " is not the bars";
                offsets.insert(*offset);
            }
        }
        EXPECT_GE(offsets.size(), 2u) << "the bars do not move";
    }
}

// Fed frames reach each kind of consumer whole, in order and in the right colours.
TEST_F(PipeWireConsumers, FedFramesArriveInOrderInEachPixelFormat) {
    Feeder feeder(socketPath);
    ASSERT_TRUE(feeder.start(1280, 720));
    for (std::string format : {"BGRA", "YUY2", "I420"}) {
        SCOPED_TRACE(format);
        auto c = consume("video/x-raw,format=" + format, 10);
        ASSERT_EQ(c.format, format);
        expectFullFedFrames(c, 1280, 720);
    }
}

// The offer leads with the size being produced, whatever an earlier consumer chose,
// and follows a change of the produced size as soon as no consumer is linked: consumers
// opening a second and ten seconds later get the produced size, full frame.
TEST_F(PipeWireConsumers, EachNewConsumerGetsTheSizeBeingProduced) {
    Feeder feeder(socketPath);
    ASSERT_TRUE(feeder.start(1280, 720));
    // A consumer fixes portrait and leaves; the next one, without a preference, opens
    // after the session manager has suspended the idle node, or a second later.
    for (auto wait : {10s, 1s}) {
        auto portrait = consume("video/x-raw,format=BGRA,width=720,height=1280", 3);
        EXPECT_EQ(portrait.width, 720);
        EXPECT_EQ(portrait.height, 1280);
        std::this_thread::sleep_for(wait);
        SCOPED_TRACE("landscape after " + std::to_string(wait.count()) + " s");
        expectFullFedFrames(consume("video/x-raw,format=BGRA", 5), 1280, 720);
    }

    // The picture turns while a consumer is linked: it keeps its size, letterboxed.
    {
        ChildProcess linked({onPath("gst-launch-1.0"), "-v", "pipewiresrc", "target-object=" + *serial, "num-buffers=90", "!",
                             "video/x-raw,format=BGRA", "!", "fakesink"},
                            pipewireEnvironment());
        ASSERT_TRUE(linked.waitForLine([](const std::string& l) { return l.find("pipewiresrc0.GstPad:src: caps") != std::string::npos; }, 30s))
            << linked.transcript();
        feeder.setSize(720, 1280);
        EXPECT_EQ(linked.wait(60s), 0) << linked.transcript();
    }
    for (auto wait : {1s, 10s}) {
        std::this_thread::sleep_for(wait);
        SCOPED_TRACE("portrait after " + std::to_string(wait.count()) + " s");
        expectFullFedFrames(consume("video/x-raw,format=BGRA", 5), 720, 1280);
    }
}

// A buffer whose stride passes 2^31 - 1 (a sealed sparse memfd large enough for the size
// check) is refused on the bus while a consumer is linked: the extension stays up and the
// consumer goes on receiving the feeder's good frames.
TEST_F(PipeWireConsumers, AHostileStrideIsRefusedAndTheCameraGoesOn) {
    ChildProcess linked({onPath("gst-launch-1.0"), "-v", "pipewiresrc", "target-object=" + *serial, "num-buffers=150", "!",
                         "video/x-raw,format=I420", "!", "fakesink"},
                        pipewireEnvironment());
    ASSERT_TRUE(linked.waitForLine([](const std::string& l) { return l.find("pipewiresrc0.GstPad:src: caps") != std::string::npos; }, 30s))
        << linked.transcript();

    tools::CameraFeeder hostile(busOptions(socketPath, protocol::PeerRole::feeder, "hostile feeder"));
    ASSERT_EQ(hostile.start(), 0) << hostile.lastError();
    cv::UniqueFd fd(::memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    const std::uint64_t bytes = std::uint64_t(4) << 31;
    ASSERT_EQ(::ftruncate(fd.get(), off_t(bytes)), 0);
    ASSERT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    auto image = cv::PixelBuffer::adopt(std::move(fd), {1280, 4, 0x80000000u, cv::pixelFormat32BGRA, 0, bytes});
    ASSERT_TRUE(image);
    for (int i = 0; i < 3; ++i)
        hostile.push(image, cm::MediaTime::make(i, 30), cm::MediaTime::make(1, 30));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(extension->wait(0ms)) << "the extension died\n" << extension->transcript();

    Feeder good(socketPath);
    ASSERT_TRUE(good.start(1280, 720));
    EXPECT_EQ(linked.wait(60s), 0) << linked.transcript();
    EXPECT_FALSE(extension->wait(0ms)) << "the extension died\n" << extension->transcript();
    expectFullFedFrames(consume("video/x-raw,format=BGRA", 3), 1280, 720);
}

}  // namespace
}  // namespace orvane::extensiontest

// orvane-camera-feed and orvane-camera-view against the real extension: what the
// feeder put in reaches the viewer uncopied and in order, and the viewer's PNG
// snapshot of the bars reads back as the bar table.
#include "extension_test_support.hpp"

#include <nlohmann/json.hpp>

#include <png.h>

#include <fstream>
#include <iterator>
#include <numeric>

namespace orvane::extensiontest {
namespace {

using json = nlohmann::json;

std::vector<json> events(const std::vector<std::string>& lines, std::string_view kind) {
    std::vector<json> out;
    for (const auto& line : lines) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == kind) out.push_back(std::move(j));
    }
    return out;
}

bool hasEvent(const std::string& line, std::string_view kind) {
    auto j = json::parse(line, nullptr, false);
    return !j.is_discarded() && j.value("event", "") == kind;
}

class CameraTools : public ExtensionProcessTest {
protected:
    std::unique_ptr<ChildProcess> tool(const char* binary, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), binary);
        return std::make_unique<ChildProcess>(std::move(arguments), environment(), foreignVariables());
    }
};

TEST_F(CameraTools, TheViewerSeesBarsThenTheFeedersFramesThenBarsAgain) {
    auto view = tool(ORVANE_CAMERA_VIEW_BIN, {"--each"});
    ASSERT_TRUE(view->waitForLine([](const std::string& l) { return hasEvent(l, "frame"); }, 5s)) << view->transcript();
    auto listed = events(view->out(), "stream");
    ASSERT_EQ(listed.size(), 2u) << view->transcript();
    EXPECT_EQ(listed[0]["name"], "Orvane.Video");
    EXPECT_EQ(listed[0]["direction"], 1);
    EXPECT_EQ(listed[0]["formats"], 54);
    EXPECT_EQ(listed[1]["name"], "Orvane.Video.Sink");
    EXPECT_EQ(listed[1]["direction"], 0);
    EXPECT_EQ(events(view->out(), "device").at(0)["model"], "Orvane Virtual Camera");

    auto feed = tool(ORVANE_CAMERA_FEED_BIN, {"--size", "1280x960", "--fps", "60", "--frames", "20", "--each"});
    ASSERT_EQ(feed->wait(10s), 0) << feed->transcript();
    auto end = events(feed->out(), "end");
    ASSERT_EQ(end.size(), 1u) << feed->transcript();
    EXPECT_EQ(end[0]["enqueued"], 20);
    EXPECT_EQ(end[0]["dropped"], 0);
    EXPECT_EQ(end[0]["scheduledOutputs"], 20);
    EXPECT_EQ(end[0]["scheduledGaps"], 0);
    std::map<std::uint64_t, std::uint64_t> fedInodes;
    for (const auto& e : events(feed->out(), "enqueued")) fedInodes[e["sequence"]] = e["inode"];
    ASSERT_EQ(fedInodes.size(), 20u);

    // Bars at the new size once the feeder has gone.
    ASSERT_TRUE(view->waitForLine(
        [seen = false](const std::string& l) mutable {
            auto j = json::parse(l, nullptr, false);
            if (j.is_discarded() || j.value("event", "") != "frame") return false;
            if (j["sequence"] == 20) seen = true;
            return seen && j["sequence"].is_null() && j["height"] == 960;
        },
        5s))
        << view->transcript();
    auto report = view->waitForLine([](const std::string& l) { return hasEvent(l, "report"); }, 3s);
    ASSERT_TRUE(report) << view->transcript();
    EXPECT_GT(json::parse(*report)["fps"].get<int>(), 0);
    EXPECT_EQ(view->stop(SIGTERM), 0) << view->transcript();

    std::vector<std::uint64_t> sequences;
    for (const auto& f : events(view->out(), "frame")) {
        if (f["sequence"].is_null()) continue;
        sequences.push_back(f["sequence"]);
        EXPECT_EQ(f["inode"], fedInodes[f["sequence"]]) << f.dump();  // the feeder's memfd, in another process
        EXPECT_EQ(f["width"], 1280);
        EXPECT_EQ(f["height"], 960);
    }
    std::vector<std::uint64_t> all(20);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(sequences, all);
    auto viewEnd = events(view->out(), "end");
    ASSERT_EQ(viewEnd.size(), 1u);
    EXPECT_EQ(viewEnd[0]["gaps"], 0);
    EXPECT_EQ(viewEnd[0]["restarts"], 0);
    EXPECT_EQ(viewEnd[0]["sizes"]["1280x960"].get<int>() >= 21, true);
    EXPECT_GE(viewEnd[0]["sizes"]["1280x720"].get<int>(), 1);
    bool moved = false;
    for (const auto& p : events(view->out(), "propertiesChanged"))
        if (p["activeFormatIndex"] == 12 && p["object"] == listed[0]["id"]) moved = true;
    EXPECT_TRUE(moved) << view->transcript();
}

// The PNG's rows as B, G, R, A bytes, read with libpng; absent unless it is an 8-bit RGB
// picture libpng reads whole.
std::optional<std::vector<std::vector<std::uint8_t>>> readPng(const std::filesystem::path& path, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    const bool rgb8 = image.format == PNG_FORMAT_RGB;
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) || !rgb8) {
        png_image_free(&image);
        return std::nullopt;
    }
    width = int(image.width);
    height = int(image.height);
    std::vector<std::vector<std::uint8_t>> rows;
    const std::size_t stride = 4 * std::size_t(width);
    for (int y = 0; y < height; ++y)
        rows.emplace_back(pixels.begin() + long(std::size_t(y) * stride), pixels.begin() + long(std::size_t(y + 1) * stride));
    return rows;
}

TEST_F(CameraTools, TheViewerWritesAFrameOfBarsAsPng) {
    auto png = dir.path() / "frame.png";
    auto view = tool(ORVANE_CAMERA_VIEW_BIN, {"--frames", "2", "--png", png.string(), "--png-frame", "2"});
    ASSERT_EQ(view->wait(10s), 0) << view->transcript();
    auto written = events(view->out(), "png");
    ASSERT_EQ(written.size(), 1u) << view->transcript();
    EXPECT_EQ(written[0]["n"], 2);
    int width = 0, height = 0;
    auto rows = readPng(png, width, height);
    ASSERT_TRUE(rows) << "not a PNG this test reads";
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    auto offset = barOffset((*rows)[0].data(), width);
    ASSERT_TRUE(offset);
    EXPECT_GE(*offset, 1);  // the second frame: moved by one (two if the first tick went out before the start)
    EXPECT_LE(*offset, 2);
    for (const auto& row : *rows) ASSERT_EQ(barOffset(row.data(), width), offset);

    // A path it cannot write is an error, not a success.
    auto bad = tool(ORVANE_CAMERA_VIEW_BIN, {"--frames", "1", "--png", (dir.path() / "missing" / "x.png").string()});
    EXPECT_EQ(bad->wait(10s), 1) << bad->transcript();
    EXPECT_EQ(events(bad->out(), "error").size(), 1u);
}

// The extension restarts under a running viewer (a crash, an update): the viewer says
// it lost the camera, starts the stream of the new launch, and frames flow again.
TEST_F(CameraTools, TheViewerStartsAgainWhenTheExtensionComesBack) {
    auto view = tool(ORVANE_CAMERA_VIEW_BIN, {"--each"});
    ASSERT_TRUE(view->waitForLine([](const std::string& l) { return hasEvent(l, "frame"); }, 5s)) << view->transcript();
    const auto firstStream = events(view->out(), "started").at(0)["stream"];

    extension->stop(SIGKILL);
    ASSERT_TRUE(view->waitForLine([](const std::string& l) { return hasEvent(l, "lost"); }, 5s)) << view->transcript();
    extension = launch();
    auto restarted = view->waitForLine([](const std::string& l) { return hasEvent(l, "restarted"); }, 10s);
    ASSERT_TRUE(restarted) << view->transcript();
    EXPECT_NE(json::parse(*restarted)["stream"], firstStream);  // a new launch, new ids
    const std::size_t before = events(view->out(), "frame").size();
    ASSERT_TRUE(eventually([&] { return events(view->out(), "frame").size() >= before + 5; }))
        << "no frames after the restart\n" << view->transcript();
    EXPECT_EQ(view->stop(SIGTERM), 0) << view->transcript();
    EXPECT_EQ(events(view->out(), "lost").size(), 1u);
    EXPECT_EQ(events(view->out(), "restarted").size(), 1u);
}

TEST_F(CameraTools, BadArgumentsAreRefusedWithUsage) {
    struct Case {
        const char* binary;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {ORVANE_CAMERA_VIEW_BIN, {"--frames", "0"}},
        {ORVANE_CAMERA_VIEW_BIN, {"--seconds", "-1"}},
        {ORVANE_CAMERA_VIEW_BIN, {"--bogus"}},
        {ORVANE_CAMERA_FEED_BIN, {"--size", "1280"}},
        {ORVANE_CAMERA_FEED_BIN, {"--size", "0x720"}},
        {ORVANE_CAMERA_FEED_BIN, {"--size", "9000x10"}},
        {ORVANE_CAMERA_FEED_BIN, {"--fps", "x"}},
    };
    for (const auto& c : cases) {
        auto p = tool(c.binary, c.arguments);
        EXPECT_EQ(p->wait(5s), 2) << c.arguments[0] << "\n" << p->transcript();
        auto err = p->err();
        EXPECT_FALSE(err.empty() || err.back().find("usage:") == std::string::npos) << p->transcript();
    }
}

}  // namespace
}  // namespace orvane::extensiontest

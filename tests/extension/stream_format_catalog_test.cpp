// The virtual camera's offered formats and one stream's catalogue of them.
#include "camera-extension/stream_format_catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::extension {
namespace {

struct Offered {
    int index, width, height, fps;
};

// Every offered configuration at its index: the six catalogue sizes, their portrait
// swaps, then the sizes of the other source aspects per catalogue size at 30 and 60.
const Offered expectedOffered[] = {
    {0, 1280, 720, 30},   {1, 1280, 720, 60},   {2, 1920, 1080, 30},  {3, 1920, 1080, 60},  {4, 3840, 2160, 30},
    {5, 3840, 2160, 60},  {6, 720, 1280, 30},   {7, 720, 1280, 60},   {8, 1080, 1920, 30},  {9, 1080, 1920, 60},
    {10, 2160, 3840, 30}, {11, 2160, 3840, 60}, {12, 1280, 960, 30},  {13, 960, 1280, 30},  {14, 1280, 1280, 30},
    {15, 1280, 678, 30},  {16, 678, 1280, 30},  {17, 1280, 916, 30},  {18, 916, 1280, 30},  {19, 1280, 960, 60},
    {20, 960, 1280, 60},  {21, 1280, 1280, 60}, {22, 1280, 678, 60},  {23, 678, 1280, 60},  {24, 1280, 916, 60},
    {25, 916, 1280, 60},  {26, 1920, 1440, 30}, {27, 1440, 1920, 30}, {28, 1920, 1920, 30}, {29, 1920, 1018, 30},
    {30, 1018, 1920, 30}, {31, 1920, 1374, 30}, {32, 1374, 1920, 30}, {33, 1920, 1440, 60}, {34, 1440, 1920, 60},
    {35, 1920, 1920, 60}, {36, 1920, 1018, 60}, {37, 1018, 1920, 60}, {38, 1920, 1374, 60}, {39, 1374, 1920, 60},
    {40, 3840, 2880, 30}, {41, 2880, 3840, 30}, {42, 3840, 3840, 30}, {43, 3840, 2036, 30}, {44, 2036, 3840, 30},
    {45, 3840, 2748, 30}, {46, 2748, 3840, 30}, {47, 3840, 2880, 60}, {48, 2880, 3840, 60}, {49, 3840, 3840, 60},
    {50, 3840, 2036, 60}, {51, 2036, 3840, 60}, {52, 3840, 2748, 60}, {53, 2748, 3840, 60},
};

TEST(OfferedFormats, FiftyFourConfigurationsInTheirOrderAsBgraFormatsIndexForIndex) {
    const auto& configs = offeredConfigs();
    const auto& formats = offeredStreamFormats();
    ASSERT_EQ(configs.size(), std::size(expectedOffered));
    ASSERT_EQ(formats.size(), configs.size());
    for (const auto& e : expectedOffered) {
        const auto i = std::size_t(e.index);
        EXPECT_EQ(configs[i], (link::StreamConfig{e.width, e.height, e.fps})) << "index " << e.index;
        const auto& f = formats[i];
        EXPECT_EQ(f.formatDescription.pixelFormat, cv::fourCharCode("BGRA")) << e.index;
        EXPECT_EQ(f.formatDescription.dimensions, (cm::VideoDimensions{e.width, e.height})) << e.index;
        EXPECT_EQ(f.minFrameDuration, cm::MediaTime::make(1, e.fps)) << e.index;
        EXPECT_EQ(f.maxFrameDuration, cm::MediaTime::make(1, e.fps)) << e.index;
        EXPECT_FALSE(f.validFrameDurations) << e.index;
    }
    // Built once: every call sees the same list.
    EXPECT_EQ(&offeredConfigs(), &configs);
    EXPECT_EQ(&offeredStreamFormats(), &formats);
}

TEST(OfferedFormats, Lookups) {
    struct Case {
        int width, height;
        std::optional<int> fps;
        std::optional<int> index;
    };
    const Case cases[] = {
        {1280, 960, 60, 19},          // exact
        {1280, 960, std::nullopt, 12},  // any rate: the 30 fps entry comes first
        {1280, 700, 30, std::nullopt},
        {1280, 700, std::nullopt, std::nullopt},
        {1280, 720, 30, 0},
        {2748, 3840, 60, 53},
        {3840, 2748, std::nullopt, 45},
        {1280, 960, 25, std::nullopt},  // the size is offered, not at this rate
        {960, 1280, std::nullopt, 13},  // portrait is its own entry
        {0, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = c.fps ? offeredConfigIndex(c.width, c.height, *c.fps) : offeredConfigIndex(c.width, c.height);
        EXPECT_EQ(found, c.index) << c.width << "x" << c.height << "@" << c.fps.value_or(-1);
    }
}

TEST(StreamFormatCatalog, SetActiveFormatIndex) {
    StreamFormatCatalog catalog;
    EXPECT_EQ(catalog.formats(), offeredStreamFormats());
    EXPECT_EQ(catalog.availableProperties(),
              (cmio::PropertyKeys{cmio::PropertyKey::streamActiveFormatIndex, cmio::PropertyKey::streamFrameDuration}));
    EXPECT_EQ(catalog.activeFormatIndex(), 0);
    EXPECT_EQ(catalog.activeFormat(), offeredStreamFormats()[0]);

    // The current index: nothing to announce.
    EXPECT_EQ(catalog.setActiveFormatIndex(0), std::nullopt);

    auto changed = catalog.setActiveFormatIndex(7);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->activeFormatIndex, 7);
    EXPECT_EQ(changed->frameDuration, cm::MediaTime::make(1, 60));
    EXPECT_EQ(catalog.activeFormatIndex(), 7);
    EXPECT_EQ(catalog.activeFormat(), offeredStreamFormats()[7]);
    EXPECT_EQ(catalog.setActiveFormatIndex(7), std::nullopt);

    for (int refused : {54, -1, 1000}) {
        try {
            catalog.setActiveFormatIndex(refused);
            ADD_FAILURE() << refused << " was taken";
        } catch (const StreamFormatError& e) {
            EXPECT_EQ(e.kind(), StreamFormatError::Kind::unsupportedFormatIndex);
            EXPECT_EQ(e.index(), refused);
            EXPECT_EQ(e.localizedDescription(), "unsupported format index " + std::to_string(refused));
        }
        EXPECT_EQ(catalog.activeFormatIndex(), 7) << refused;
    }
    // Each stream has its own catalogue.
    EXPECT_EQ(StreamFormatCatalog().activeFormatIndex(), 0);
}

TEST(StreamFormatCatalog, ActiveFormatOfAnEmptyListIsAbsent) {
    StreamFormatCatalog empty(std::vector<cmio::StreamFormat>{});
    EXPECT_EQ(empty.activeFormat(), std::nullopt);
    EXPECT_THROW(empty.setActiveFormatIndex(0), StreamFormatError);
}

// Set-and-compare is one step: of many threads asking for the same new index, exactly
// one gets properties to announce.
TEST(StreamFormatCatalog, OneAnnouncementPerChangeUnderContention) {
    StreamFormatCatalog catalog;
    for (int round = 1; round <= 20; ++round) {
        std::atomic<int> announcements{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                if (catalog.setActiveFormatIndex(round)) ++announcements;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(announcements, 1) << round;
    }
}

}  // namespace
}  // namespace orvane::extension

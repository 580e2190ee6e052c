#include "link/stream_config.hpp"

#include "link/link_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::link {
namespace {

const Bytes default720p30{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD0, 0x00, 0x00, 0x00, 0x1E};

TEST(StreamConfigWire, DefaultIsTheLiteralTwelveBytesAndTheFrameCarriesThem) {
    EXPECT_EQ(StreamConfig::defaultConfig(), (StreamConfig{1280, 720, 30}));
    EXPECT_EQ(StreamConfig::defaultConfig().encoded(), default720p30);
    EXPECT_EQ(StreamConfig({3840, 2160, 60}).encoded(),
              (Bytes{0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x70, 0x00, 0x00, 0x00, 0x3C}));
    // The writer does not judge; a negative field goes out as its two's complement.
    EXPECT_EQ(StreamConfig({-1, 720, 30}).encoded(),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0xD0, 0x00, 0x00, 0x00, 0x1E}));

    const LinkFrame frame = streamConfigFrame(StreamConfig::defaultConfig());
    EXPECT_EQ(frame.kind, LinkFrame::Kind::streamConfig);
    EXPECT_EQ(frame.payload, default720p30);
}

TEST(StreamConfigWire, Decode) {
    auto with = [](std::size_t index, std::uint8_t value) {
        Bytes b = default720p30;
        b[index] = value;
        return b;
    };
    Bytes trailing = default720p30;
    trailing.insert(trailing.end(), {0xDE, 0xAD});

    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<StreamConfig> expected;
    };
    const Case cases[] = {
        {"exactly twelve", default720p30, StreamConfig{1280, 720, 30}},
        {"trailing bytes ignored", trailing, StreamConfig{1280, 720, 30}},
        {"eleven bytes", Bytes(default720p30.begin(), default720p30.end() - 1), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"zero width", Bytes{0, 0, 0, 0, 0, 0, 2, 0xD0, 0, 0, 0, 0x1E}, std::nullopt},
        {"negative width", with(0, 0x80), std::nullopt},
        {"negative height", with(4, 0xFF), std::nullopt},
        {"zero fps", with(11, 0x00), std::nullopt},
        {"negative fps", with(8, 0x80), std::nullopt},
        {"any positive size and rate", Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 25},
         StreamConfig{2147483647, 1, 25}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StreamConfig::decode(c.bytes), c.expected) << c.what;
    }
}

TEST(StreamConfigCatalogue, AllInOrderWithIndexesTitlesAndBitrates) {
    struct Row {
        StreamConfig config;
        const char* title;
        std::int64_t bitrate;
    };
    const Row rows[] = {
        {{1280, 720, 30}, "720p \xC2\xB7 30fps", 2'764'800},   {{1280, 720, 60}, "720p \xC2\xB7 60fps", 4'147'200},
        {{1920, 1080, 30}, "1080p \xC2\xB7 30fps", 6'220'800}, {{1920, 1080, 60}, "1080p \xC2\xB7 60fps", 9'331'200},
        {{3840, 2160, 30}, "4K \xC2\xB7 30fps", 24'883'200},   {{3840, 2160, 60}, "4K \xC2\xB7 60fps", 37'324'800},
    };
    const auto& all = StreamConfig::all();
    ASSERT_EQ(all.size(), std::size(rows));
    EXPECT_EQ(&all, &StreamConfig::all());  // built once, shared
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], rows[i].config) << i;
        EXPECT_EQ(all[i].catalogIndex(), static_cast<int>(i));
        EXPECT_EQ(all[i].title(), rows[i].title);
        EXPECT_EQ(all[i].bitrate(), rows[i].bitrate);
    }
}

TEST(StreamConfigCatalogue, OffCatalogueConfigurations) {
    EXPECT_EQ(StreamConfig({1080, 1920, 60}).catalogIndex(), std::nullopt);
    EXPECT_EQ(StreamConfig({1280, 720, 25}).catalogIndex(), std::nullopt);
    EXPECT_EQ(StreamConfig({720, 1280, 60}).title(), "720\xC3\x97" "1280 \xC2\xB7 60fps");
    EXPECT_EQ(StreamConfig({3840, 2000, 60}).title(), "3840\xC3\x97" "2000 \xC2\xB7 60fps");
    EXPECT_EQ(StreamConfig({1280, 720, 25}).title(), "720p \xC2\xB7 25fps");
    // 59 fps takes the 0.1 factor, 120 the 0.075 one.
    EXPECT_EQ(StreamConfig({1280, 720, 59}).bitrate(), 5'437'440);
    EXPECT_EQ(StreamConfig({1280, 720, 120}).bitrate(), 8'294'400);
}

TEST(StreamConfigCatalogue, BitrateSaturatesWhereTheProductLeavesSixtyFourBits) {
    constexpr auto big = std::numeric_limits<std::int32_t>::max();
    constexpr auto small = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(StreamConfig({big, big, big}).bitrate(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(StreamConfig({big, big, small}).bitrate(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(StreamConfig({big, small, big}).bitrate(), std::numeric_limits<std::int64_t>::min());
}

TEST(StreamResolution, NamesSizesAndTitles) {
    struct Row {
        StreamResolution resolution;
        std::string_view raw;
        std::int32_t width, height;
        std::string_view title;
    };
    const Row rows[] = {
        {StreamResolution::hd720, "hd720", 1280, 720, "720p"},
        {StreamResolution::hd1080, "hd1080", 1920, 1080, "1080p"},
        {StreamResolution::uhd4K, "uhd4K", 3840, 2160, "4K"},
    };
    ASSERT_EQ(allStreamResolutions.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(allStreamResolutions[i], r.resolution);
        EXPECT_EQ(rawValue(r.resolution), r.raw);
        EXPECT_EQ(streamResolution(r.raw), r.resolution);
        EXPECT_EQ(streamResolution(r.width, r.height), r.resolution);
        EXPECT_EQ(width(r.resolution), r.width);
        EXPECT_EQ(height(r.resolution), r.height);
        EXPECT_EQ(title(r.resolution), r.title);
    }
    for (std::string_view bad : {"", "HD720", "uhd4k", "hd720 ", "720p"}) {
        EXPECT_EQ(streamResolution(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(streamResolution(1080, 1920), std::nullopt);
    EXPECT_EQ(streamResolution(1920, 720), std::nullopt);
}

TEST(StreamFrameRate, RawValuesAndTitles) {
    EXPECT_EQ(allStreamFrameRates, (std::array{StreamFrameRate::fps30, StreamFrameRate::fps60}));
    EXPECT_EQ(streamFrameRate(30), StreamFrameRate::fps30);
    EXPECT_EQ(streamFrameRate(60), StreamFrameRate::fps60);
    for (std::int32_t bad : {0, 25, 59, -30, 120}) EXPECT_EQ(streamFrameRate(bad), std::nullopt) << bad;
    EXPECT_EQ(title(StreamFrameRate::fps30), "30fps");
    EXPECT_EQ(title(StreamFrameRate::fps60), "60fps");
}

TEST(WebcamSourceAspect, SourcesAreLandscapeThenPortraitExceptSquare) {
    struct Row {
        WebcamSourceAspect aspect;
        Size landscape;
    };
    const Row rows[] = {
        {WebcamSourceAspect::widescreen, {1920, 1080}}, {WebcamSourceAspect::fourThree, {1920, 1440}},
        {WebcamSourceAspect::square, {3840, 3840}},     {WebcamSourceAspect::rawCrop, {4224, 2240}},
        {WebcamSourceAspect::rawFull, {4224, 3024}},
    };
    ASSERT_EQ(allWebcamSourceAspects.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        const Size portrait{r.landscape.height, r.landscape.width};
        EXPECT_EQ(allWebcamSourceAspects[i], r.aspect);
        EXPECT_EQ(landscapeSource(r.aspect), r.landscape);
        EXPECT_EQ(portraitSource(r.aspect), portrait);
        const auto expected = r.aspect == WebcamSourceAspect::square ? std::vector<Size>{r.landscape}
                                                                     : std::vector<Size>{r.landscape, portrait};
        EXPECT_EQ(sources(r.aspect), expected);
    }
}

TEST(WebcamFrameSize, DerivedSizes) {
    using A = WebcamSourceAspect;
    const StreamConfig c720{1280, 720, 30}, c1080{1920, 1080, 60}, c4K{3840, 2160, 30};
    struct Row {
        Size source;
        StreamConfig config;
        WebcamFrameSize::Dimensions expected;
    };
    const Row rows[] = {
        {landscapeSource(A::widescreen), c720, {1280, 720}},
        {portraitSource(A::widescreen), c720, {720, 1280}},
        {landscapeSource(A::fourThree), c720, {1280, 960}},
        {portraitSource(A::fourThree), c720, {960, 1280}},
        {landscapeSource(A::square), c720, {1280, 1280}},
        // 2240 × 1280 / 4224 = 678.79: nearest 679, made even 678.
        {landscapeSource(A::rawCrop), c720, {1280, 678}},
        {portraitSource(A::rawCrop), c720, {678, 1280}},
        {landscapeSource(A::rawFull), c720, {1280, 916}},
        {portraitSource(A::rawFull), c720, {916, 1280}},
        {landscapeSource(A::rawCrop), c1080, {1920, 1018}},
        {landscapeSource(A::rawFull), c1080, {1920, 1374}},
        {landscapeSource(A::fourThree), c1080, {1920, 1440}},
        {landscapeSource(A::rawCrop), c4K, {3840, 2036}},
        {landscapeSource(A::rawFull), c4K, {3840, 2748}},
        {landscapeSource(A::fourThree), c4K, {3840, 2880}},
        // The long side comes from the configuration whichever way it is turned.
        {landscapeSource(A::widescreen), {720, 1280, 30}, {1280, 720}},
        // An odd long side goes down to even; a tiny one is raised to 2.
        {{1920, 1080}, {1281, 721, 30}, {1280, 720}},
        {{1920, 1080}, {1, 1, 30}, {2, 2}},
        {{1, 1000}, {1280, 720, 30}, {2, 1280}},
        // Nearest, halves away from zero: 1 × 7 / 2 = 3.5 gives 4, where truncating gives 2.
        {{2, 1}, {7, 3, 30}, {6, 4}},
        // Sources without usable proportions give the configuration's own size, portrait too.
        {{0, 1080}, {1280, 720, 30}, {1280, 720}},
        {{1920, 0}, {720, 1280, 30}, {720, 1280}},
        {{-1920, 1080}, {1280, 720, 30}, {1280, 720}},
        {{std::nan(""), 1080}, {1280, 720, 30}, {1280, 720}},
        {{1920, std::nan("")}, {720, 1280, 60}, {720, 1280}},
        {{INFINITY, 1080}, {1280, 720, 30}, {1280, 720}},
        // Sources so large that product-first overflows still keep their proportion.
        {{1e308, 0.75e308}, {1280, 720, 30}, {1280, 960}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(WebcamFrameSize::encoded(r.source, r.config), r.expected)
            << r.source.width << "x" << r.source.height << " for " << r.config.width << "x" << r.config.height;
    }
}

TEST(WebcamFrameSize, FrameRatePlaysNoPart) {
    for (auto aspect : allWebcamSourceAspects) {
        for (const Size& source : sources(aspect)) {
            EXPECT_EQ(WebcamFrameSize::encoded(source, {1920, 1080, 30}),
                      WebcamFrameSize::encoded(source, {1920, 1080, 60}));
        }
    }
}

}  // namespace
}  // namespace orvane::link

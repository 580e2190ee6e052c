// What the node offers and how a consumer's request meets it. The meeting is SPA's own:
// each offered EnumFormat is intersected with the consumer's (spa_pod_filter) in offer
// order and the first that fits is fixated, as PipeWire does when it links two ports.
#include "camera_fixture.hpp"

#include "platform/pipewire/video_format.hpp"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>

namespace orvane::pwtest {
namespace {

using pipewire::NegotiatedFormat;
using pipewire::PixelFormat;
using pipewire::VideoMode;

// A consumer's EnumFormat: its pixel formats, and a fixed size and rate or any.
struct Request {
    std::vector<spa_video_format> formats;
    std::optional<spa_rectangle> size;
    std::optional<spa_fraction> rate;
    std::optional<spa_rectangle> maxSize;
};

std::vector<std::uint8_t> buildRequest(const Request& r) {
    std::vector<std::uint8_t> storage(1024);
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage.data(), std::uint32_t(storage.size()));
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(&b, r.formats.front());
    for (auto f : r.formats) spa_pod_builder_id(&b, f);
    spa_pod_builder_pop(&b, &choice);
    spa_rectangle defaultSize{320, 240}, minSize{1, 1}, maxSize = r.maxSize.value_or(spa_rectangle{8192, 8192});
    if (r.size)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&*r.size), 0);
    else
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize), 0);
    spa_fraction defaultRate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
    if (r.rate)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&*r.rate), 0);
    else
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate), 0);
    spa_pod_builder_pop(&b, &object);
    return storage;
}

// What PipeWire would settle on, and the catalogue index that stands for it.
struct Outcome {
    NegotiatedFormat format;
    std::optional<int> index;
    bool operator==(const Outcome&) const = default;
};

std::optional<Outcome> negotiate(const std::vector<std::optional<VideoMode>>& modes, int active, const Request& request) {
    pipewire::EnumFormatParams offer(modes, active);
    auto filter = buildRequest(request);
    for (const spa_pod* param : offer.params()) {
        std::uint8_t storage[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, storage, sizeof storage);
        spa_pod* result = nullptr;
        if (spa_pod_filter(&b, &result, param, reinterpret_cast<const spa_pod*>(filter.data())) < 0 || !result) continue;
        spa_pod_fixate(result);
        auto format = pipewire::parseFormat(result);
        if (!format) return std::nullopt;
        return Outcome{*format, pipewire::catalogueIndex(modes, format->mode)};
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << pipewire::pixelFormatName(o.format.pixelFormat) << " " << o.format.mode.width << "x"
              << o.format.mode.height << "@" << o.format.mode.rateNumerator << "/" << o.format.mode.rateDenominator
              << " index " << (o.index ? std::to_string(*o.index) : "none");
}

Outcome outcome(PixelFormat f, int w, int h, int fps, int index) { return Outcome{{f, {w, h, fps, 1}}, index}; }

TEST(PipeWireFormats, AConsumersRequestMeetsTheOfferInItsOrder) {
    const auto modes = pipewire::catalogueModes(testCatalogue());
    constexpr auto BGRA = SPA_VIDEO_FORMAT_BGRA, YUY2 = SPA_VIDEO_FORMAT_YUY2, I420 = SPA_VIDEO_FORMAT_I420,
                   NV12 = SPA_VIDEO_FORMAT_NV12, RGBx = SPA_VIDEO_FORMAT_RGBx;
    struct Case {
        const char* name;
        int active;
        Request request;
        std::optional<Outcome> expected;
    };
    const std::vector<Case> cases = {
        {"anything: the active format in BGRA", 0, {{BGRA, YUY2, I420}, {}, {}, {}},
         outcome(PixelFormat::bgra, 1280, 720, 30, 0)},
        {"YUY2 only", 0, {{YUY2}, {}, {}, {}}, outcome(PixelFormat::yuy2, 1280, 720, 30, 0)},
        {"I420 only", 0, {{I420}, {}, {}, {}}, outcome(PixelFormat::i420, 1280, 720, 30, 0)},
        {"BGRA whenever the consumer takes it, unconverted", 0, {{I420, BGRA}, {}, {}, {}},
         outcome(PixelFormat::bgra, 1280, 720, 30, 0)},
        {"a pixel format not offered", 0, {{NV12, RGBx}, {}, {}, {}}, std::nullopt},
        {"another active format is offered first", 2, {{BGRA}, {}, {}, {}},
         outcome(PixelFormat::bgra, 1920, 1080, 30, 2)},
        {"a fixed size picks its catalogue entry", 0, {{YUY2}, spa_rectangle{1280, 960}, {}, {}},
         outcome(PixelFormat::yuy2, 1280, 960, 30, 3)},
        {"a fixed rate picks its twin", 0, {{BGRA}, {}, spa_fraction{60, 1}, {}},
         outcome(PixelFormat::bgra, 1280, 720, 60, 1)},
        {"a size limit skips what is larger", 2, {{I420}, {}, {}, spa_rectangle{1280, 720}},
         outcome(PixelFormat::i420, 1280, 720, 30, 0)},
        {"a size the catalogue lacks", 0, {{BGRA}, spa_rectangle{640, 480}, {}, {}}, std::nullopt},
        {"a rate the catalogue lacks", 0, {{BGRA}, spa_rectangle{1920, 1080}, spa_fraction{60, 1}, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(negotiate(modes, c.active, c.request), c.expected);
    }
}

TEST(PipeWireFormats, TheOfferFollowsTheCatalogueWithTheActiveFormatFirst) {
    auto catalogue = testCatalogue();
    catalogue.push_back(streamFormat(0, 720, 30));                // no size
    catalogue.push_back(streamFormat(1280, 720, 30));
    catalogue.back().minFrameDuration = cm::MediaTime::invalid();  // no rate
    catalogue.push_back(streamFormat(1920, 1080, 30));
    catalogue.back().minFrameDuration = cm::MediaTime::make(1001, 30000);
    const auto modes = pipewire::catalogueModes(catalogue);

    // Unusable formats keep their place (so indices are the catalogue's) but are never offered.
    ASSERT_EQ(modes.size(), catalogue.size());
    EXPECT_EQ(modes[3], (VideoMode{1280, 960, 30, 1}));
    EXPECT_EQ(modes[4], std::nullopt);  // not BGRA
    EXPECT_EQ(modes[5], std::nullopt);
    EXPECT_EQ(modes[6], std::nullopt);
    EXPECT_EQ(modes[7], (VideoMode{1920, 1080, 30000, 1001}));

    EXPECT_EQ(pipewire::offerOrder(modes, 0), (std::vector<int>{0, 1, 2, 3, 7}));
    EXPECT_EQ(pipewire::offerOrder(modes, 3), (std::vector<int>{3, 0, 1, 2, 7}));
    EXPECT_EQ(pipewire::offerOrder(modes, 4), (std::vector<int>{0, 1, 2, 3, 7}));   // active not offerable
    EXPECT_EQ(pipewire::offerOrder(modes, 54), (std::vector<int>{0, 1, 2, 3, 7}));  // out of range
    pipewire::EnumFormatParams params(modes, 7);
    EXPECT_EQ(params.indices(), (std::vector<int>{7, 0, 1, 2, 3}));
    EXPECT_EQ(params.size(), 5u);

    // A negotiated rate matches however it is written; another rate does not.
    EXPECT_EQ(pipewire::catalogueIndex(modes, {1280, 720, 120, 2}), 1);
    EXPECT_EQ(pipewire::catalogueIndex(modes, {1920, 1080, 30000, 1001}), 7);
    EXPECT_EQ(pipewire::catalogueIndex(modes, {1920, 1080, 30, 1}), 2);
    EXPECT_EQ(pipewire::catalogueIndex(modes, {1920, 1080, 25, 1}), std::nullopt);
}

TEST(PipeWireFormats, AFormatParamIsReadOnlyWhenItIsRawVideoWeProduce) {
    auto build = [](std::uint32_t mediaSubtype, std::uint32_t format, spa_rectangle size, spa_fraction rate) {
        std::vector<std::uint8_t> storage(512);
        spa_pod_builder b{};
        spa_pod_builder_init(&b, storage.data(), std::uint32_t(storage.size()));
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType,
                                   SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(mediaSubtype),
                                   SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size,
                                   SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate));
        return storage;
    };
    auto parse = [](const std::vector<std::uint8_t>& pod) {
        return pipewire::parseFormat(reinterpret_cast<const spa_pod*>(pod.data()));
    };
    EXPECT_EQ(parse(build(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YUY2, {640, 360}, {60, 1})),
              (NegotiatedFormat{PixelFormat::yuy2, {640, 360, 60, 1}}));
    EXPECT_EQ(parse(build(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_NV12, {640, 360}, {30, 1})), std::nullopt);
    EXPECT_EQ(parse(build(SPA_MEDIA_SUBTYPE_mjpg, SPA_VIDEO_FORMAT_BGRA, {640, 360}, {30, 1})), std::nullopt);
    EXPECT_EQ(parse(build(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_BGRA, {0, 360}, {30, 1})), std::nullopt);
    EXPECT_EQ(parse(build(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_BGRA, {9000, 360}, {30, 1})), std::nullopt);
    EXPECT_EQ(parse(build(SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_BGRA, {640, 360}, {30, 0})), std::nullopt);
    EXPECT_EQ(parse(build(SPA_MEDIA_SUBTYPE_raw, 0xFFFFFFFFu, {640, 360}, {30, 1})), std::nullopt);  // no such format
    EXPECT_EQ(pipewire::parseFormat(nullptr), std::nullopt);
}

}  // namespace
}  // namespace orvane::pwtest

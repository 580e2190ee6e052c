/*
 * Translates between the camera's format catalogue and PipeWire's format params, in both
 * directions. Going out, catalogueModes reduces the stream formats to modes, offerOrder arranges
 * their indices and EnumFormatParams writes one param per index. Coming back, parseFormat turns a
 * peer's param into a pixel format and a mode, and catalogueIndex finds the entry that mode stands
 * for. The catalogue index ties both directions together, so an unusable entry has to keep its
 * place in the list. No state is shared: each function works from its arguments alone.
 */
#include "platform/pipewire/video_format.hpp"

#include "platform/corevideo/pixel_buffer.hpp"

#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>

namespace orvane::platform::pipewire {

std::string_view pixelFormatName(PixelFormat format) {
    switch (format) {
    case PixelFormat::bgra: return "BGRA";
    case PixelFormat::yuy2: return "YUY2";
    case PixelFormat::i420: return "I420";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new enumerator is not handled.
    return "?";
}

YuvMatrix yuvMatrixFor(int height) {
    if (height <= 576) return YuvMatrix::bt601;
    if (height < 2160) return YuvMatrix::bt709;
    return YuvMatrix::bt2020;
}

namespace {
struct SpaColorimetry {
    std::uint32_t matrix, transfer, primaries;
};

// The BT.601 matrix goes with the BT.709 transfer because both standards define the same curve.
SpaColorimetry spaColorimetry(YuvMatrix matrix) {
    switch (matrix) {
    case YuvMatrix::bt601:
        return {SPA_VIDEO_COLOR_MATRIX_BT601, SPA_VIDEO_TRANSFER_BT709, SPA_VIDEO_COLOR_PRIMARIES_SMPTE170M};
    case YuvMatrix::bt709:
        return {SPA_VIDEO_COLOR_MATRIX_BT709, SPA_VIDEO_TRANSFER_BT709, SPA_VIDEO_COLOR_PRIMARIES_BT709};
    case YuvMatrix::bt2020:
        return {SPA_VIDEO_COLOR_MATRIX_BT2020, SPA_VIDEO_TRANSFER_BT2020_12, SPA_VIDEO_COLOR_PRIMARIES_BT2020};
    }
    return {SPA_VIDEO_COLOR_MATRIX_UNKNOWN, SPA_VIDEO_TRANSFER_UNKNOWN, SPA_VIDEO_COLOR_PRIMARIES_UNKNOWN};
}
}  // namespace

bool sameMode(const VideoMode& a, const VideoMode& b) {
    // Cross-multiplying compares the rates without rounding: 60/2 equals 30/1 because 60*1 ==
    // 30*2. The products need 64 bits, since two large ints would overflow an int. The
    // denominators are tested first because 0/0 would otherwise match every rate.
    return a.width == b.width && a.height == b.height && a.rateDenominator > 0 && b.rateDenominator > 0 &&
           std::int64_t(a.rateNumerator) * b.rateDenominator == std::int64_t(b.rateNumerator) * a.rateDenominator;
}

std::vector<std::optional<VideoMode>> catalogueModes(const std::vector<cmio::StreamFormat>& formats) {
    std::vector<std::optional<VideoMode>> modes;
    modes.reserve(formats.size());
    for (const auto& f : formats) {
        const auto& d = f.formatDescription.dimensions;
        const auto& duration = f.minFrameDuration;
        // A frame lasts value/timescale seconds, so the rate is the inverse: value 1001 with
        // timescale 30000 gives 30000/1001 frames per second. The upper limit on value keeps the
        // cast to int below from changing it.
        const bool usable = f.formatDescription.pixelFormat == corevideo::pixelFormat32BGRA && d.width > 0 &&
                            d.height > 0 && d.width <= corevideo::maxDimension && d.height <= corevideo::maxDimension &&
                            duration.valid && duration.value > 0 && duration.value <= INT32_MAX;
        if (usable)
            modes.push_back(VideoMode{d.width, d.height, duration.timescale, static_cast<int>(duration.value)});
        else
            modes.push_back(std::nullopt);
    }
    return modes;
}

std::vector<int> offerOrder(const std::vector<std::optional<VideoMode>>& modes, int activeIndex) {
    std::vector<int> order;
    // The range tests come before the element access, so an index of -1 or past the end just means
    // plain catalogue order. With modes {A, absent, C}, active 2 gives {2, 0} and active 1 gives
    // {0, 2}.
    const bool activeOffered = activeIndex >= 0 && std::size_t(activeIndex) < modes.size() && modes[activeIndex];
    if (activeOffered) order.push_back(activeIndex);
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i] && !(activeOffered && int(i) == activeIndex)) order.push_back(int(i));
    return order;
}

// Entries that spell one mode differently cannot be told apart here: with 30/1 at index 0 and 60/2
// at index 1 of the same size, the answer is 0 for either.
std::optional<int> catalogueIndex(const std::vector<std::optional<VideoMode>>& modes, const VideoMode& mode) {
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i] && sameMode(*modes[i], mode)) return int(i);
    return std::nullopt;
}

std::optional<NegotiatedFormat> parseFormat(const spa_pod* format) {
    if (!format || !spa_pod_is_object_type(format, SPA_TYPE_OBJECT_Format)) return std::nullopt;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0) return std::nullopt;
    if (mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return std::nullopt;
    spa_video_info_raw raw{};
    // raw starts zeroed, so a size or rate the parser leaves unset is still zero and fails the
    // tests further down.
    if (spa_format_video_raw_parse(format, &raw) < 0) return std::nullopt;
    // The id is whatever the peer wrote: read it as a number, not as the enum it is
    // stored in (a value outside the enum would be undefined there).
    std::uint32_t formatId = 0;
    static_assert(sizeof formatId == sizeof raw.format);
    std::memcpy(&formatId, &raw.format, sizeof formatId);
    NegotiatedFormat negotiated;
    switch (formatId) {
    case SPA_VIDEO_FORMAT_BGRA: negotiated.pixelFormat = PixelFormat::bgra; break;
    case SPA_VIDEO_FORMAT_YUY2: negotiated.pixelFormat = PixelFormat::yuy2; break;
    case SPA_VIDEO_FORMAT_I420: negotiated.pixelFormat = PixelFormat::i420; break;
    default: return std::nullopt;
    }
    // These limits also make the casts to int below lossless. A variable rate, written 0/1, is
    // refused because its numerator is zero.
    if (raw.size.width == 0 || raw.size.height == 0 || raw.size.width > std::uint32_t(corevideo::maxDimension) ||
        raw.size.height > std::uint32_t(corevideo::maxDimension) || raw.framerate.num == 0 ||
        raw.framerate.denom == 0 || raw.framerate.num > INT32_MAX || raw.framerate.denom > INT32_MAX)
        return std::nullopt;
    negotiated.mode = VideoMode{int(raw.size.width), int(raw.size.height), int(raw.framerate.num),
                                int(raw.framerate.denom)};
    return negotiated;
}

EnumFormatParams::EnumFormatParams(const std::vector<std::optional<VideoMode>>& modes, int activeIndex) {
    indices_ = offerOrder(modes, activeIndex);
    // About 200 bytes a param; grown and built again in the unlikely case it does not fit.
    std::size_t capacity = 1024 + indices_.size() * 256;
    // Each pass starts over with a cleared buffer. Two modes begin with 1024 + 2*256 = 1536 bytes,
    // then 3072 if that is too small. An empty catalogue leaves on the first pass with no params.
    for (;;) {
        storage_.assign(capacity, 0);
        spa_pod_builder b{};
        spa_pod_builder_init(&b, storage_.data(), static_cast<std::uint32_t>(storage_.size()));
        std::vector<std::uint32_t> offsets;
        bool overflow = false;
        for (int index : indices_) {
            const auto& m = *modes[std::size_t(index)];
            spa_rectangle size{std::uint32_t(m.width), std::uint32_t(m.height)};
            spa_fraction rate{std::uint32_t(m.rateNumerator), std::uint32_t(m.rateDenominator)};
            // What the YUV conversion uses; RGB consumers take no notice of it.
            const SpaColorimetry colour = spaColorimetry(yuvMatrixFor(m.height));
            // Taken before the push, because this is where the object's header will start. Offsets
            // are kept rather than pointers until the whole buffer is known to be good.
            offsets.push_back(b.state.offset);
            spa_pod_frame frame{};
            spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
            // The first id of an enum choice is its default and is followed by the alternatives,
            // so BGRA appears twice and three formats count as 4. The final 0 ends the variadic
            // list.
            spa_pod_builder_add(&b,
                                SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                                SPA_FORMAT_VIDEO_format,
                                SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRA,
                                                       SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_I420),
                                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
                                SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235),
                                SPA_FORMAT_VIDEO_colorMatrix, SPA_POD_Id(colour.matrix),
                                SPA_FORMAT_VIDEO_transferFunction, SPA_POD_Id(colour.transfer),
                                SPA_FORMAT_VIDEO_colorPrimaries, SPA_POD_Id(colour.primaries), 0);
            // A full builder stops writing but goes on advancing its offset, so an offset beyond
            // the size reveals the overflow.
            if (!spa_pod_builder_pop(&b, &frame) || b.state.offset > b.size) {
                overflow = true;
                break;
            }
        }
        if (!overflow) {
            pods_.clear();
            // The pointers refer into storage_, which must not be resized or reassigned after
            // this.
            for (auto offset : offsets) pods_.push_back(reinterpret_cast<const spa_pod*>(storage_.data() + offset));
            return;
        }
        capacity *= 2;
    }
}

}  // namespace orvane::platform::pipewire

#include "link/video_payloads.hpp"

#include <algorithm>

namespace orvane::link {

namespace {

void putUInt32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t uint32At(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

}  // namespace

Bytes VideoParameterSets::encoded() const {
    const std::size_t count = std::min(sets.size(), maxSets);
    std::size_t total = 1;
    for (std::size_t i = 0; i < count; ++i) total += 4 + sets[i].size();
    Bytes out;
    out.reserve(total);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        putUInt32(out, static_cast<std::uint32_t>(sets[i].size()));
        out.insert(out.end(), sets[i].begin(), sets[i].end());
    }
    return out;
}

std::optional<VideoParameterSets> VideoParameterSets::decode(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::size_t count = bytes[0];
    if (count > maxSets) return std::nullopt;
    VideoParameterSets out;
    out.sets.reserve(count);
    std::size_t at = 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes.size() - at < 4) return std::nullopt;
        const std::size_t length = uint32At(bytes.data() + at);
        at += 4;
        if (bytes.size() - at < length) return std::nullopt;
        out.sets.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return out;
}

Bytes EncodedVideoFrame::encoded() const {
    Bytes out;
    out.reserve(headerSize + nalUnits.size());
    out.push_back(isKeyframe ? 1 : 0);
    const auto pts = static_cast<std::uint64_t>(ptsValue);
    putUInt32(out, static_cast<std::uint32_t>(pts >> 32));
    putUInt32(out, static_cast<std::uint32_t>(pts));
    putUInt32(out, static_cast<std::uint32_t>(ptsTimescale));
    out.insert(out.end(), nalUnits.begin(), nalUnits.end());
    return out;
}

std::optional<EncodedVideoFrameView> EncodedVideoFrameView::read(ByteView bytes) {
    if (bytes.size() < EncodedVideoFrame::headerSize) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    EncodedVideoFrameView frame;
    frame.isKeyframe = (p[0] & 1) != 0;
    frame.ptsValue = static_cast<std::int64_t>(std::uint64_t{uint32At(p + 1)} << 32 | uint32At(p + 5));
    frame.ptsTimescale = static_cast<std::int32_t>(uint32At(p + 9));
    frame.nalUnits = bytes.subspan(EncodedVideoFrame::headerSize);
    return frame;
}

std::optional<EncodedVideoFrame> EncodedVideoFrame::decode(ByteView bytes) {
    const auto view = EncodedVideoFrameView::read(bytes);
    if (!view) return std::nullopt;
    EncodedVideoFrame frame;
    frame.isKeyframe = view->isKeyframe;
    frame.ptsValue = view->ptsValue;
    frame.ptsTimescale = view->ptsTimescale;
    frame.nalUnits.assign(view->nalUnits.begin(), view->nalUnits.end());
    return frame;
}

bool EncodedVideoFrame::isKeyframeEncoded(ByteView encoded) { return !encoded.empty() && (encoded[0] & 1) != 0; }

LinkFrame videoFormatFrame(const VideoParameterSets& sets) {
    return LinkFrame(LinkFrame::Kind::videoFormat, sets.encoded());
}

LinkFrame videoFrameFrame(const EncodedVideoFrame& frame) {
    return LinkFrame(LinkFrame::Kind::videoFrame, frame.encoded());
}

bool isVideoKeyframe(const LinkFrame& frame) {
    return frame.kind == LinkFrame::Kind::videoFrame && EncodedVideoFrame::isKeyframeEncoded(frame.payload);
}

const LinkFrame& orientationSubscribeFrame() {
    static const LinkFrame frame(LinkFrame::Kind::orientationSubscribe, Bytes{});
    return frame;
}

LinkFrame orientationFrame(int quarterTurnsCW) {
    return LinkFrame(LinkFrame::Kind::orientation, Bytes{static_cast<std::uint8_t>(quarterTurnsCW & 3)});
}

std::optional<int> orientationQuarterTurns(const LinkFrame& frame) {
    if (frame.payload.empty() || frame.payload[0] > 3) return std::nullopt;
    return frame.payload[0];
}

}  // namespace orvane::link

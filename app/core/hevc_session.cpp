#include "app/core/hevc_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <climits>
#include <cstring>

namespace orvane::app {

namespace {

std::uint32_t lengthAt(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// Walks the length prefixes; false unless they tile the bytes exactly.
bool walk(ByteView nalUnits, bool* randomAccess) {
    if (nalUnits.empty() || nalUnits.size() > std::size_t(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
    std::size_t at = 0;
    while (at < nalUnits.size()) {
        if (nalUnits.size() - at < 4) return false;
        const std::size_t length = lengthAt(nalUnits.data() + at);
        at += 4;
        if (length == 0 || length > nalUnits.size() - at) return false;
        if (randomAccess && hevc::isRandomAccessType(hevc::nalUnitType(nalUnits[at]))) *randomAccess = true;
        at += length;
    }
    return true;
}

}  // namespace

void HevcPacket::FreePacket::operator()(AVPacket* packet) const { av_packet_free(&packet); }

bool HevcPacket::isWellFormed(ByteView nalUnits) { return walk(nalUnits, nullptr); }

std::optional<HevcPacket> HevcPacket::fromLengthPrefixed(ByteView nalUnits, cm::MediaTime presentationTime,
                                                         VideoEpoch epoch, std::optional<std::uint64_t> lastByteAt) {
    bool randomAccess = false;
    if (!walk(nalUnits, &randomAccess)) return std::nullopt;
    HevcPacket out;
    out.packet_.reset(av_packet_alloc());
    if (!out.packet_ || av_new_packet(out.packet_.get(), static_cast<int>(nalUnits.size())) < 0) return std::nullopt;
    std::uint8_t* bytes = out.packet_->data;
    std::memcpy(bytes, nalUnits.data(), nalUnits.size());
    // Same size in place: each length becomes a start code.
    for (std::size_t at = 0; at < nalUnits.size();) {
        const std::size_t length = lengthAt(bytes + at);
        bytes[at] = 0x00;
        bytes[at + 1] = 0x00;
        bytes[at + 2] = 0x00;
        bytes[at + 3] = 0x01;
        at += 4 + length;
    }
    out.packet_->pts = presentationTime.value;
    out.packet_->dts = AV_NOPTS_VALUE;
    if (randomAccess) out.packet_->flags |= AV_PKT_FLAG_KEY;
    out.presentationTime_ = presentationTime;
    out.epoch_ = epoch;
    out.lastByteAt_ = lastByteAt;
    out.randomAccess_ = randomAccess;
    return out;
}

ByteView HevcPacket::data() const {
    if (!packet_ || !packet_->data) return {};
    return ByteView(packet_->data, static_cast<std::size_t>(packet_->size));
}

}  // namespace orvane::app

#pragma once
// The phone's HEVC stream on the link: the parameter sets of a videoFormat frame, the
// access units of videoFrame frames, the keyframe tests the send path drops video by,
// and the orientation frames.

#include "link/link_frame.hpp"
#include "platform/bytes.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::link {

// HEVC video, sequence and picture parameter sets as the encoder made them, without
// start codes or length prefixes.
struct VideoParameterSets {
    // The wire form holds at most this many sets; the writer drops the rest.
    static constexpr std::size_t maxSets = 8;

    std::vector<Bytes> sets;

    // Count byte, then each set as a 32-bit big-endian length and its bytes. A set's
    // length must fit 32 bits (frames are far smaller).
    Bytes encoded() const;
    // Absent for an empty payload, a count above 8 or a set cut short; a count of 0
    // gives no sets; bytes after the last set are ignored.
    static std::optional<VideoParameterSets> decode(ByteView bytes);

    bool operator==(const VideoParameterSets&) const = default;
};

// One access unit: NAL units each preceded by its 4-byte big-endian length. Nothing is
// validated here; the decoder judges the timescale and the NAL structure.
struct EncodedVideoFrame {
    static constexpr std::size_t headerSize = 13;

    bool isKeyframe = false;
    std::int64_t ptsValue = 0;
    std::int32_t ptsTimescale = 0;
    Bytes nalUnits;

    // Flags byte (bit 0 = keyframe), pts value (int64 BE), timescale (int32 BE), NAL bytes.
    Bytes encoded() const;
    // Absent below 13 bytes; flag bits 1 to 7 are ignored; the NAL bytes run to the end.
    static std::optional<EncodedVideoFrame> decode(ByteView bytes);
    // Bit 0 of the first byte of a videoFrame payload, false when empty. Needs no more
    // of the header, so it answers for payloads too short to decode.
    static bool isKeyframeEncoded(ByteView encoded);

    bool operator==(const EncodedVideoFrame&) const = default;
};

// An access unit read where it lies in a videoFrame payload: the NAL bytes are a
// view into the payload, which must outlive it.
struct EncodedVideoFrameView {
    bool isKeyframe = false;
    std::int64_t ptsValue = 0;
    std::int32_t ptsTimescale = 0;
    ByteView nalUnits;

    // As EncodedVideoFrame::decode, without copying the NAL bytes.
    static std::optional<EncodedVideoFrameView> read(ByteView bytes);
    EncodedVideoFrameView() = default;
    EncodedVideoFrameView(const EncodedVideoFrame& frame)  // NOLINT: a view of an owned frame
        : isKeyframe(frame.isKeyframe), ptsValue(frame.ptsValue), ptsTimescale(frame.ptsTimescale),
          nalUnits(frame.nalUnits) {}
};

// Held once per connected peer: while set, video frames are dropped until a keyframe.
struct VideoSendGate {
    bool isDroppingUntilKeyframe = false;
    bool operator==(const VideoSendGate&) const = default;
};

LinkFrame videoFormatFrame(const VideoParameterSets& sets);
LinkFrame videoFrameFrame(const EncodedVideoFrame& frame);
// A videoFrame frame whose payload's first byte has bit 0 set.
bool isVideoKeyframe(const LinkFrame& frame);

// The one orientationSubscribe frame, empty payload.
const LinkFrame& orientationSubscribeFrame();
// One payload byte: the two low bits of the argument (5 gives 1, -1 gives 3).
LinkFrame orientationFrame(int quarterTurnsCW);
// The payload's first byte when it is 0 to 3, else absent. The kind is not looked at;
// callers test it first.
std::optional<int> orientationQuarterTurns(const LinkFrame& frame);

}  // namespace orvane::link

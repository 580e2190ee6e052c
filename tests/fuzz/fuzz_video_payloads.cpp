// Feeds arbitrary bytes to the videoFormat, videoFrame and orientation readers and
// checks that whatever they accept writes back as the bytes it was read from.
#include "link/video_payloads.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    using link::LinkFrame;
    const ByteView bytes(data, size);

    if (auto sets = link::VideoParameterSets::decode(bytes)) {
        const Bytes again = sets->encoded();
        if (sets->sets.size() > link::VideoParameterSets::maxSets) __builtin_trap();
        if (again.size() > size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
        if (link::VideoParameterSets::decode(again) != sets) __builtin_trap();
    }

    const bool keyframe = link::EncodedVideoFrame::isKeyframeEncoded(bytes);
    if (auto frame = link::EncodedVideoFrame::decode(bytes)) {
        if (frame->isKeyframe != keyframe) __builtin_trap();
        const Bytes again = frame->encoded();
        // Only the flag bits beyond bit 0 may differ.
        if (again.size() != size || !std::equal(again.begin() + 1, again.end(), data + 1)) __builtin_trap();
        if (link::EncodedVideoFrame::decode(again) != frame) __builtin_trap();
    }

    const LinkFrame videoFrame(LinkFrame::Kind::videoFrame, Bytes(bytes.begin(), bytes.end()));
    if (link::isVideoKeyframe(videoFrame) != keyframe) __builtin_trap();

    const LinkFrame orientation(LinkFrame::Kind::orientation, Bytes(bytes.begin(), bytes.end()));
    if (auto turns = link::orientationQuarterTurns(orientation)) {
        if (*turns < 0 || *turns > 3) __builtin_trap();
        if (link::orientationFrame(*turns).payload != Bytes{data[0]}) __builtin_trap();
    }
    return 0;
}

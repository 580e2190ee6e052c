// Feeds arbitrary bytes to the decoder's readers of the phone's HEVC input: the bytes as
// a videoFormat payload into the format builder and the PPS reader, and the same bytes
// as an access unit's length-prefixed NAL units into the packet builder.
#include "app/core/hevc_format.hpp"
#include "app/core/hevc_session.hpp"
#include "app/core/hevc_threading.hpp"
#include "link/video_payloads.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    using namespace orvane::app;
    const ByteView bytes(data, size);

    if (auto sets = link::VideoParameterSets::decode(bytes)) {
        for (const Bytes& set : sets->sets) {
            const auto threading = hevcThreading(set, 1920, 1080);
            if (threading.threadCount < 1) __builtin_trap();
        }
        const auto built = HevcFormat::fromParameterSets(sets->sets);
        if (const auto* format = std::get_if<HevcFormat>(&built)) {
            std::size_t total = 0;
            for (const Bytes& set : sets->sets) total += 4 + set.size();
            if (format->extradata().size() != total) __builtin_trap();
            if (format->width() <= 0 || format->height() <= 0) __builtin_trap();
            if (format->bitDepth() < 8 || format->bitDepth() > 16) __builtin_trap();
            const ByteView pps = format->pictureParameterSet();
            if (pps.empty() || hevc::nalUnitType(pps[0]) != hevc::nalTypePps) __builtin_trap();
            (void)ppsParallelism(pps);
        } else if (std::get<std::int32_t>(built) >= 0) {
            __builtin_trap();
        }
    }

    const bool wellFormed = HevcPacket::isWellFormed(bytes);
    const auto packet = HevcPacket::fromLengthPrefixed(bytes, cm::MediaTime::make(1, 600), 3);
    if (packet.has_value() != wellFormed) __builtin_trap();
    if (packet) {
        const ByteView out = packet->data();
        if (out.size() != size) __builtin_trap();
        // Every length became a start code and every byte between stayed.
        std::size_t at = 0;
        while (at < size) {
            const std::size_t length = std::size_t(data[at]) << 24 | std::size_t(data[at + 1]) << 16 |
                                       std::size_t(data[at + 2]) << 8 | data[at + 3];
            if (out[at] != 0 || out[at + 1] != 0 || out[at + 2] != 0 || out[at + 3] != 1) __builtin_trap();
            for (std::size_t i = at + 4; i < at + 4 + length; ++i) {
                if (out[i] != data[i]) __builtin_trap();
            }
            at += 4 + length;
        }
    }
    return 0;
}

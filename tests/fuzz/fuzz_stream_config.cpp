// Feeds arbitrary bytes to the streamConfig reader, and the same bytes read as two
// doubles to the virtual-camera size derivation, which must hold for any source.
#include "link/stream_config.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    const ByteView bytes(data, size);
    if (auto config = link::StreamConfig::decode(bytes)) {
        // What was read writes back as the first twelve bytes.
        const Bytes again = config->encoded();
        if (std::memcmp(again.data(), data, 12) != 0) __builtin_trap();
        if (config->width <= 0 || config->height <= 0 || config->fps <= 0) __builtin_trap();
        (void)config->title();
        (void)config->bitrate();
        (void)config->catalogIndex();
    }

    if (size >= 16 + 12) {
        link::Size source;
        std::memcpy(&source.width, data, 8);
        std::memcpy(&source.height, data + 8, 8);
        link::StreamConfig config;
        std::memcpy(&config.width, data + 16, 4);
        std::memcpy(&config.height, data + 20, 4);
        std::memcpy(&config.fps, data + 24, 4);
        const auto out = link::WebcamFrameSize::encoded(source, config);
        const bool usable = source.width > 0 && source.height > 0 && std::isfinite(source.width) &&
                            std::isfinite(source.height);
        if (usable && (out.width < 2 || out.height < 2 || out.width % 2 != 0 || out.height % 2 != 0)) {
            __builtin_trap();
        }
        (void)config.bitrate();
        (void)config.title();
    }
    return 0;
}

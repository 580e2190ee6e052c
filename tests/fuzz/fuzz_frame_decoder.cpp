// Feeds arbitrary bytes to FrameDecoder in chunks whose sizes come from the input.
#include "link/link_frame.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    link::FrameDecoder decoder;
    std::size_t i = 0;
    try {
        while (i < size) {
            std::size_t chunk = 1 + data[i] % 64;
            ++i;
            chunk = std::min(chunk, size - i);
            auto out = decoder.push(ByteView(data + i, chunk));
            for (const auto& f : out.frames) (void)f.text();
            i += chunk;
        }
    } catch (const link::FrameDecodingError&) {
    }
    (void)link::FrameCodec::decodeSingle(ByteView(data, size));
    return 0;
}

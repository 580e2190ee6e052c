// Reads the test phone's frame counter from arbitrary pixels, as orvane-camera-view
// does with the frames another process hands it: any size, stride and turn that fits
// the bytes must be read without touching memory outside them.
#include "tools/orvane-phone/frame_counter_pattern.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvane::tools::FrameCounterPattern;
    if (size < 4) return 0;
    const int width = 1 + data[0] % 96;
    const int height = 1 + data[1] % 96;
    const int turns = data[2] % 4;
    const std::ptrdiff_t stride = std::ptrdiff_t(width) * 4 + data[3] % 8;
    data += 4;
    size -= 4;
    const std::size_t needed = std::size_t(stride) * std::size_t(height - 1) + std::size_t(width) * 4;
    if (size < needed) return 0;
    // An exact-size copy, so that reading past the picture is caught.
    std::vector<std::uint8_t> pixels(data, data + needed);
    (void)FrameCounterPattern::readBGRA(pixels.data(), stride, width, height, turns);
    (void)FrameCounterPattern::readLuma(pixels.data(), stride, width, height);
    return 0;
}

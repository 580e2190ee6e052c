#pragma once
// The synthetic camera's test picture: a frame counter written as two rows of
// sixteen black or white blocks across the top (the counter's bits, most
// significant first, then the same bits inverted), with moving colour below.
// The blocks are large (a sixteenth of the width, 32 lines tall) so that they
// survive HEVC compression, and the inverted row lets a reader tell a clean
// picture from a damaged one. Pure functions; the viewer and the tests read the
// counter back from decoded pixels.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane::tools {

// An I420 (yuv420p) picture: full-size luma, chroma halved both ways (rounded up).
struct I420View {
    int width = 0;
    int height = 0;
    std::uint8_t* y = nullptr;
    std::ptrdiff_t yStride = 0;
    std::uint8_t* u = nullptr;
    std::ptrdiff_t uStride = 0;
    std::uint8_t* v = nullptr;
    std::ptrdiff_t vStride = 0;
};

class FrameCounterPattern {
public:
    static constexpr int bits = 16;
    static constexpr int rowHeight = 32;
    static constexpr int minWidth = 2 * bits;
    static constexpr int minHeight = 2 * rowHeight + 2;

    // Pictures smaller than the minimum cannot carry the counter.
    static bool fits(int width, int height) { return width >= minWidth && height >= minHeight; }

    // Paints frame `counter` (its low 16 bits) into the picture, which must fit.
    static void paint(std::uint32_t counter, const I420View& picture);

    // The counter read from a luma plane of an upright picture; absent when the
    // picture is too small or a block is neither clearly black nor clearly white
    // or disagrees with its inverted twin (a damaged picture).
    static std::optional<std::uint16_t> readLuma(const std::uint8_t* y, std::ptrdiff_t stride, int width, int height);

    // The same from BGRA pixels of a picture that was turned `quarterTurnsCW`
    // quarter turns clockwise (width and height are the buffer's own).
    static std::optional<std::uint16_t> readBGRA(const std::uint8_t* bgra, std::ptrdiff_t stride, int width,
                                                 int height, int quarterTurnsCW = 0);
};

}  // namespace orvane::tools

#include "tools/orvane-phone/frame_counter_pattern.hpp"

#include <algorithm>

namespace orvane::tools {

namespace {

// Video-range luma for the blocks; a reader sees them as 0 and 255 after a
// full-range conversion, so the decision threshold is the same for both.
constexpr std::uint8_t black = 16;
constexpr std::uint8_t white = 235;
constexpr int threshold = 126;
// A block whose mean is this close to the threshold is neither black nor white.
constexpr int margin = 40;

int blockWidth(int width) { return width / FrameCounterPattern::bits; }

bool bitOf(std::uint16_t counter, int block) {
    return (counter >> (FrameCounterPattern::bits - 1 - block)) & 1u;
}

// Reads the blocks through `luma(x, y)`, in upright coordinates of a picture
// of width x height.
template <typename Luma>
std::optional<std::uint16_t> readWith(int width, int height, const Luma& luma) {
    if (!FrameCounterPattern::fits(width, height)) return std::nullopt;
    const int bw = blockWidth(width);
    // Only the middle of each block: its edges bleed under compression.
    const auto meanOf = [&](int block, int row) {
        const int x0 = block * bw + bw / 4;
        const int x1 = std::max(x0 + 1, (block + 1) * bw - bw / 4);
        const int y0 = row * FrameCounterPattern::rowHeight + FrameCounterPattern::rowHeight / 4;
        const int y1 = y0 + FrameCounterPattern::rowHeight / 2;
        long sum = 0;
        long count = 0;
        for (int y = y0; y < y1; y += 2) {
            for (int x = x0; x < x1; ++x) {
                sum += luma(x, y);
                ++count;
            }
        }
        return static_cast<int>(sum / count);
    };
    const auto bitAt = [&](int block, int row) -> std::optional<bool> {
        const int mean = meanOf(block, row);
        if (mean < threshold - margin) return false;
        if (mean > threshold + margin) return true;
        return std::nullopt;
    };
    std::uint16_t counter = 0;
    for (int block = 0; block < FrameCounterPattern::bits; ++block) {
        const auto bit = bitAt(block, 0);
        const auto inverted = bitAt(block, 1);
        if (!bit || !inverted || *bit == *inverted) return std::nullopt;
        counter = static_cast<std::uint16_t>((counter << 1) | (*bit ? 1u : 0u));
    }
    return counter;
}

}  // namespace

void FrameCounterPattern::paint(std::uint32_t counter, const I420View& p) {
    const auto value = static_cast<std::uint16_t>(counter);
    const int bw = blockWidth(p.width);
    const int chromaWidth = (p.width + 1) / 2;
    const int chromaHeight = (p.height + 1) / 2;
    const int shift = static_cast<int>(counter % 1024u) * 4;  // the colour moves 4 pixels a frame

    for (int y = 0; y < p.height; ++y) {
        std::uint8_t* row = p.y + y * p.yStride;
        if (y < 2 * rowHeight) {
            const bool inverted = y >= rowHeight;
            for (int x = 0; x < p.width; ++x) {
                const int block = x / bw;
                if (block >= bits) {
                    row[x] = 128;  // what a width not divisible by 16 leaves over
                } else {
                    row[x] = bitOf(value, block) != inverted ? white : black;
                }
            }
        } else {
            // Diagonal luma bands drifting to the right.
            for (int x = 0; x < p.width; ++x) {
                row[x] = static_cast<std::uint8_t>(48 + ((x + y - shift) & 0x7f));
            }
        }
    }
    for (int cy = 0; cy < chromaHeight; ++cy) {
        std::uint8_t* u = p.u + cy * p.uStride;
        std::uint8_t* v = p.v + cy * p.vStride;
        for (int cx = 0; cx < chromaWidth; ++cx) {
            if (2 * cy < 2 * rowHeight) {
                u[cx] = 128;
                v[cx] = 128;
            } else {
                // Colour ramps moving one way horizontally and the other vertically.
                u[cx] = static_cast<std::uint8_t>(64 + ((cx * 2 + shift) & 0x7f));
                v[cx] = static_cast<std::uint8_t>(64 + ((cy * 2 + shift / 2) & 0x7f));
            }
        }
    }
}

std::optional<std::uint16_t> FrameCounterPattern::readLuma(const std::uint8_t* y, std::ptrdiff_t stride, int width,
                                                           int height) {
    if (!y) return std::nullopt;
    return readWith(width, height, [&](int x, int row) { return int{y[row * stride + x]}; });
}

std::optional<std::uint16_t> FrameCounterPattern::readBGRA(const std::uint8_t* bgra, std::ptrdiff_t stride, int width,
                                                           int height, int quarterTurnsCW) {
    if (!bgra || width <= 0 || height <= 0) return std::nullopt;
    const int turns = quarterTurnsCW & 3;
    // The upright picture's size, and where its (x, y) landed in the buffer.
    const int uw = turns % 2 ? height : width;
    const int uh = turns % 2 ? width : height;
    return readWith(uw, uh, [&](int x, int y) {
        int bx = x, by = y;
        switch (turns) {
            case 1: bx = uh - 1 - y; by = x; break;
            case 2: bx = uw - 1 - x; by = uh - 1 - y; break;
            case 3: bx = y; by = uw - 1 - x; break;
            default: break;
        }
        const std::uint8_t* px = bgra + by * stride + bx * 4;
        return (px[0] * 29 + px[1] * 150 + px[2] * 77) >> 8;
    });
}

}  // namespace orvane::tools

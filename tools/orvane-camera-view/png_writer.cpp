#include "png_writer.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace orvane::tools {

namespace {

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

// Length, type, data, CRC over type and data.
void putChunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data, std::size_t size) {
    putU32(out, std::uint32_t(size));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    if (size) out.insert(out.end(), data, data + size);
    uLong crc = ::crc32(0, out.data() + typeAt, uInt(4 + size));
    putU32(out, std::uint32_t(crc));
}

}  // namespace

bool writePng(const std::filesystem::path& path, int width, int height, const std::uint8_t* bgra,
              std::size_t bytesPerRow, std::string& error) {
    if (width <= 0 || height <= 0 || !bgra || bytesPerRow < 4 * std::size_t(width)) {
        error = "no picture to write";
        return false;
    }
    // Each row: filter type 0, then red, green, blue per pixel.
    const std::size_t rowSize = 1 + 3 * std::size_t(width);
    std::vector<std::uint8_t> raw(rowSize * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = bgra + std::size_t(y) * bytesPerRow;
        std::uint8_t* dst = raw.data() + std::size_t(y) * rowSize;
        *dst++ = 0;
        for (int x = 0; x < width; ++x, src += 4) {
            *dst++ = src[2];
            *dst++ = src[1];
            *dst++ = src[0];
        }
    }
    uLongf packedSize = ::compressBound(uLong(raw.size()));
    std::vector<std::uint8_t> packed(packedSize);
    if (::compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), Z_BEST_SPEED) != Z_OK) {
        error = "compression failed";
        return false;
    }

    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    putU32(header, std::uint32_t(width));
    putU32(header, std::uint32_t(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filtering, no interlace
    putChunk(file, "IHDR", header.data(), header.size());
    putChunk(file, "IDAT", packed.data(), packedSize);
    putChunk(file, "IEND", nullptr, 0);

    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wbe"), std::fclose);
    if (!out) {
        error = std::strerror(errno);
        return false;
    }
    if (std::fwrite(file.data(), 1, file.size(), out.get()) != file.size() || std::fflush(out.get()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace orvane::tools

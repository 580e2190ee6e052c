#include "png_writer.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace orvane::tools {

namespace {

// libpng reports errors through longjmp: nothing with a destructor may live between the
// setjmp and the calls that can jump, so the rows and the file are owned by the caller.
bool encode(FILE* file, int width, int height, png_bytep* rows, std::string& error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        error = "libpng could not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "libpng could not write the picture";
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 1);  // fast: a snapshot, not an archive
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows in memory are B, G, R, A: swapped to RGB order, the fourth byte dropped.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool writePng(const std::filesystem::path& path, int width, int height, const std::uint8_t* bgra,
              std::size_t bytesPerRow, std::string& error) {
    if (width <= 0 || height <= 0 || !bgra || bytesPerRow < 4 * std::size_t(width)) {
        error = "no picture to write";
        return false;
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) rows[std::size_t(y)] = const_cast<png_bytep>(bgra + std::size_t(y) * bytesPerRow);
    FILE* file = std::fopen(path.c_str(), "wbe");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = encode(file, width, height, rows.data(), error);
    if (std::fflush(file) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    if (std::fclose(file) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    return ok;
}

}  // namespace orvane::tools

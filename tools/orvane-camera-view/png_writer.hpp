#pragma once
// One BGRA picture as an 8-bit RGB PNG file, written with libpng (alpha dropped).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvane::tools {

// Rows of 4 × width bytes (blue, green, red, alpha) every bytesPerRow bytes. Writes
// the file whole or reports why not (false, with the reason in error).
bool writePng(const std::filesystem::path& path, int width, int height, const std::uint8_t* bgra,
              std::size_t bytesPerRow, std::string& error);

}  // namespace orvane::tools

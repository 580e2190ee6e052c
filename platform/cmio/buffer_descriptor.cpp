#include "platform/cmio/buffer_descriptor.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

namespace orvane::platform::cmio {

std::variant<std::shared_ptr<corevideo::PixelBuffer>, std::string> validateBufferDescriptor(
    const corevideo::PixelBufferLayout& layout, corevideo::UniqueFd fd) {
    using corevideo::maxDimension;
    if (!fd) return std::string("no descriptor");
    if (layout.pixelFormat != corevideo::pixelFormat32BGRA)
        return fmt::format("pixel format 0x{:08x} is not BGRA", layout.pixelFormat);
    if (layout.width <= 0 || layout.height <= 0 || layout.width > maxDimension || layout.height > maxDimension)
        return fmt::format("size {}x{} outside 1…{}", layout.width, layout.height, maxDimension);
    if (std::uint64_t(layout.bytesPerRow) < 4 * std::uint64_t(layout.width))
        return fmt::format("bytes per row {} below 4 x width {}", layout.bytesPerRow, layout.width);
    // Strides and picture sizes go on to libraries that count in int.
    constexpr std::uint64_t intMax = std::uint64_t(std::numeric_limits<std::int32_t>::max());
    if (layout.bytesPerRow > intMax) return fmt::format("bytes per row {} above {}", layout.bytesPerRow, intMax);
    std::uint64_t picture = std::uint64_t(layout.bytesPerRow) * std::uint64_t(layout.height);
    if (picture > intMax) return fmt::format("bytes per row x height {} above {}", picture, intMax);
    if (layout.byteSize < picture)
        return fmt::format("byte size {} below bytes per row x height {}", layout.byteSize, picture);
    if (layout.offset > std::numeric_limits<std::uint64_t>::max() - layout.byteSize)
        return std::string("offset + byte size overflows");
    std::uint64_t end = layout.offset + layout.byteSize;
    // The whole mapping is one size_t length at a file offset of type off_t.
    if (end > std::uint64_t(std::numeric_limits<off_t>::max()) || end > std::numeric_limits<std::size_t>::max())
        return fmt::format("picture ends at byte {}, beyond what can be mapped", end);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string("descriptor is not a regular file");
    if (end > static_cast<std::uint64_t>(st.st_size))
        return fmt::format("picture ends at byte {}, past the file's {} bytes", end, st.st_size);
    int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0) return std::string("descriptor is not a sealable memfd");
    if ((seals & F_SEAL_SHRINK) == 0) return std::string("memfd is not sealed against shrinking");
    return corevideo::PixelBuffer::adopt(std::move(fd), layout);
}

}  // namespace orvane::platform::cmio

// Feeds arbitrary buffer descriptors, over memfds of arbitrary size and seals, to the
// check every announced buffer passes. Whatever it accepts must be readable in full
// from a read-only mapping: a hole would be a SIGBUS in the extension or a viewer.
#include "platform/cmio/buffer_descriptor.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::platform;
    corevideo::PixelBufferLayout layout;
    std::uint32_t fileSize = 0;
    std::uint8_t seals = 0;
    constexpr std::size_t need = 4 + 4 + 4 + 4 + 8 + 8 + 4 + 1;
    if (size < need) return 0;
    const std::uint8_t* p = data;
    auto take = [&](auto& field) {
        std::memcpy(&field, p, sizeof field);
        p += sizeof field;
    };
    take(layout.width);
    take(layout.height);
    take(layout.bytesPerRow);
    take(layout.pixelFormat);
    take(layout.offset);
    take(layout.byteSize);
    take(fileSize);
    take(seals);
    fileSize %= 4u << 20;  // up to 4 MiB per run
    if (data[0] & 1) layout.pixelFormat = corevideo::pixelFormat32BGRA;  // reach the later checks often

    corevideo::UniqueFd fd(::memfd_create("fuzz-descriptor", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ::ftruncate(fd.get(), fileSize) != 0) return 0;
    unsigned add = 0;
    if (seals & 1) add |= F_SEAL_SHRINK;
    if (seals & 2) add |= F_SEAL_GROW;
    if (seals & 4) add |= F_SEAL_WRITE;
    if (add) ::fcntl(fd.get(), F_ADD_SEALS, add);

    auto checked = cmio::validateBufferDescriptor(layout, std::move(fd));
    auto* buffer = std::get_if<std::shared_ptr<corevideo::PixelBuffer>>(&checked);
    if (!buffer) return 0;
    const std::uint8_t* pixels = (*buffer)->data();
    if (!pixels) return 0;
    volatile std::uint8_t sum = 0;
    for (int y = 0; y < (*buffer)->height(); ++y)
        sum = sum + pixels[std::size_t(y) * (*buffer)->bytesPerRow() + 4 * std::size_t((*buffer)->width()) - 1];
    sum = sum + pixels[layout.byteSize - 1];
    return 0;
}

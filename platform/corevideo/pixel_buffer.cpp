#include "platform/corevideo/pixel_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>

namespace orvane::platform::corevideo {

namespace {

std::uint64_t nextBufferId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

PixelBuffer::PixelBuffer(UniqueFd fd, const PixelBufferLayout& layout, bool writable)
    : fd_(std::move(fd)), layout_(layout), writable_(writable), id_(nextBufferId()),
      lifetime_(std::make_shared<const int>(0)) {}

PixelBuffer::~PixelBuffer() {
    if (mapping_) ::munmap(mapping_, mappingLength_);
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height) { return make(width, height); }

std::unique_ptr<PixelBuffer> PixelBuffer::make(int width, int height) {
    if (width <= 0 || height <= 0 || width > maxDimension || height > maxDimension) return nullptr;
    PixelBufferLayout layout;
    layout.width = width;
    layout.height = height;
    layout.bytesPerRow = static_cast<std::uint32_t>(bgraBytesPerRow(width));
    layout.byteSize = std::uint64_t(layout.bytesPerRow) * std::uint64_t(height);

    UniqueFd fd(::memfd_create("orvane-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return nullptr;
    if (::ftruncate(fd.get(), static_cast<off_t>(layout.byteSize)) != 0) return nullptr;
    void* map = ::mmap(nullptr, layout.byteSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return nullptr;
    // Sealed after the writable map: that map keeps writing, nobody can add another.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        ::munmap(map, layout.byteSize);
        return nullptr;
    }
    std::unique_ptr<PixelBuffer> buffer(new PixelBuffer(std::move(fd), layout, true));
    buffer->mapping_ = static_cast<std::uint8_t*>(map);
    buffer->mappingLength_ = layout.byteSize;
    buffer->pixels_ = buffer->mapping_;
    std::call_once(buffer->mapOnce_, [] {});
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::adopt(UniqueFd fd, const PixelBufferLayout& layout) {
    if (!fd) return nullptr;
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(std::move(fd), layout, false));
}

const std::uint8_t* PixelBuffer::data() const {
    std::call_once(mapOnce_, [this] {
        std::size_t length = static_cast<std::size_t>(layout_.offset + layout_.byteSize);
        if (length == 0) return;
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_.get(), 0);
        if (map == MAP_FAILED) return;
        mapping_ = static_cast<std::uint8_t*>(map);
        mappingLength_ = length;
        pixels_ = mapping_ + layout_.offset;
    });
    return pixels_;
}

}  // namespace orvane::platform::corevideo

#pragma once
// Video frames in memory that several processes can share without a copy.
//
// A PixelBuffer is BGRA (bytes blue, green, red, alpha) with rows padded to 64 bytes,
// stored in a memfd. The process that makes it maps it read-write and then seals the
// file (no shrink, no grow, no new writable mapping, no further seals), so another
// process that receives the fd can map it read-only and cannot truncate it under a
// reader or scribble on it. A buffer received from another process is adopted
// read-only and mapped on first use.

#include "platform/corevideo/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvane::platform::corevideo {

// A four-character code as the platform writes them: 'BGRA' is 0x42475241.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr std::uint32_t pixelFormat32BGRA = fourCharCode("BGRA");
// The largest width or height a buffer may have.
inline constexpr int maxDimension = 8192;

// 4 × width rounded up to a multiple of 64.
constexpr std::size_t bgraBytesPerRow(int width) { return (std::size_t(width) * 4 + 63) / 64 * 64; }

// Where the pixels of a buffer lie in its file.
struct PixelBufferLayout {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t bytesPerRow = 0;
    std::uint32_t pixelFormat = pixelFormat32BGRA;
    std::uint64_t offset = 0;
    std::uint64_t byteSize = 0;  // bytes from offset that belong to the picture (at least bytesPerRow × height)
    bool operator==(const PixelBufferLayout&) const = default;
};

class PixelBuffer {
public:
    // A new sealed memfd buffer of width × height, 0 < width, height ≤ maxDimension;
    // nullptr for a bad size or when the system refuses the memory. Pixels start at zero.
    static std::shared_ptr<PixelBuffer> create(int width, int height);

    // Adopts a buffer another process made. The caller has validated layout against fd
    // (camera bus descriptor rules); the buffer is read-only here and mapped on first use.
    static std::shared_ptr<PixelBuffer> adopt(UniqueFd fd, const PixelBufferLayout& layout);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return layout_.width; }
    int height() const { return layout_.height; }
    std::size_t bytesPerRow() const { return layout_.bytesPerRow; }
    std::uint32_t pixelFormat() const { return layout_.pixelFormat; }
    std::size_t dataSize() const { return std::size_t(layout_.bytesPerRow) * std::size_t(layout_.height); }
    const PixelBufferLayout& layout() const { return layout_; }

    // True for buffers this process made; adopted buffers are read-only.
    bool isWritable() const { return writable_; }
    // The writable pixels, or nullptr for a read-only buffer.
    std::uint8_t* baseAddress() { return writable_ ? pixels_ : nullptr; }
    // The pixels for reading (maps an adopted buffer on first call); nullptr when the map fails.
    const std::uint8_t* data() const;

    // The memfd; stays open for the life of the buffer.
    int fd() const { return fd_.get(); }
    // Identifies this buffer within the process (not reused).
    std::uint64_t id() const { return id_; }
    // Expires when the buffer is destroyed (not when a pool takes it back).
    std::weak_ptr<const void> lifetime() const { return lifetime_; }

private:
    friend class PixelBufferPool;
    PixelBuffer(UniqueFd fd, const PixelBufferLayout& layout, bool writable);
    static std::unique_ptr<PixelBuffer> make(int width, int height);

    UniqueFd fd_;
    PixelBufferLayout layout_;
    bool writable_;
    std::uint64_t id_;
    std::shared_ptr<const int> lifetime_;
    mutable std::once_flag mapOnce_;
    mutable std::uint8_t* mapping_ = nullptr;  // start of the mapped range
    mutable std::size_t mappingLength_ = 0;
    mutable std::uint8_t* pixels_ = nullptr;   // mapping_ + offset
};

}  // namespace orvane::platform::corevideo

namespace orvane {
namespace cv = platform::corevideo;
}

#pragma once
// A pool of equal pixel buffers. A buffer goes back to the pool when its last
// reference goes, wherever that reference was held: the frame path of this process
// or the lease the camera bus keeps while another process still reads the buffer.
// So a pooled buffer is repainted only once nobody, here or elsewhere, looks at it.
// The pool trims itself as buffers come back: it keeps at most as many free buffers as
// are still out (or minimumFree, when more), so memory a burst of slow readers took is
// given back once they let go.

#include "platform/corevideo/pixel_buffer.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace orvane::platform::corevideo {

class PixelBufferPool {
public:
    // nullptr when the size is not one a PixelBuffer can have.
    static std::shared_ptr<PixelBufferPool> create(int width, int height);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // A free buffer, or a new one when none is free; nullptr when memory is refused.
    // Thread safe. Buffers outliving the pool are freed on their last release.
    std::shared_ptr<PixelBuffer> createPixelBuffer();

    // Buffers waiting in the pool.
    std::size_t freeCount() const;

    static constexpr std::size_t minimumFree = 4;

private:
    struct Shelf {
        std::mutex mutex;
        std::vector<std::unique_ptr<PixelBuffer>> free;
        std::size_t out = 0;  // handed out and not yet back
        bool open = true;
    };

    PixelBufferPool(int width, int height);

    int width_;
    int height_;
    std::shared_ptr<Shelf> shelf_;
};

}  // namespace orvane::platform::corevideo

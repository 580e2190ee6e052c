#include "platform/corevideo/pixel_buffer_pool.hpp"

#include <algorithm>

namespace orvane::platform::corevideo {

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height) {
    if (width <= 0 || height <= 0 || width > maxDimension || height > maxDimension) return nullptr;
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height));
}

PixelBufferPool::PixelBufferPool(int width, int height)
    : width_(width), height_(height), shelf_(std::make_shared<Shelf>()) {}

PixelBufferPool::~PixelBufferPool() {
    std::vector<std::unique_ptr<PixelBuffer>> drop;
    std::lock_guard lock(shelf_->mutex);
    shelf_->open = false;
    drop.swap(shelf_->free);
}

std::shared_ptr<PixelBuffer> PixelBufferPool::createPixelBuffer() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(shelf_->mutex);
        if (!shelf_->free.empty()) {
            buffer = std::move(shelf_->free.back());
            shelf_->free.pop_back();
        }
    }
    if (!buffer) buffer = PixelBuffer::make(width_, height_);
    if (!buffer) return nullptr;
    {
        std::lock_guard lock(shelf_->mutex);
        ++shelf_->out;
    }
    std::weak_ptr<Shelf> shelf = shelf_;
    return std::shared_ptr<PixelBuffer>(buffer.release(), [shelf](PixelBuffer* returned) {
        std::unique_ptr<PixelBuffer> owned(returned);
        std::vector<std::unique_ptr<PixelBuffer>> surplus;  // freed after the lock
        if (auto s = shelf.lock()) {
            std::lock_guard lock(s->mutex);
            --s->out;
            if (!s->open) return;
            s->free.push_back(std::move(owned));
            while (s->free.size() > std::max(minimumFree, s->out)) {
                surplus.push_back(std::move(s->free.back()));
                s->free.pop_back();
            }
        }
    });
}

std::size_t PixelBufferPool::freeCount() const {
    std::lock_guard lock(shelf_->mutex);
    return shelf_->free.size();
}

}  // namespace orvane::platform::corevideo

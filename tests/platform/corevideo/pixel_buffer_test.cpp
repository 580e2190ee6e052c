#include "platform/corevideo/pixel_buffer.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "platform/process_mappings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

namespace orvane {
namespace {

ino_t inodeOf(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

TEST(PixelBuffer, RowsArePaddedTo64BytesAndTheFileHoldsExactlyThePicture) {
    struct Case { int width; std::size_t bytesPerRow; };
    for (auto [width, bytesPerRow] : {Case{1, 64}, Case{7, 64}, Case{16, 64}, Case{17, 128}, Case{1280, 5120},
                                      Case{1918, 7680}, Case{3840, 15360}}) {
        auto buffer = cv::PixelBuffer::create(width, 3);
        ASSERT_TRUE(buffer) << width;
        EXPECT_EQ(buffer->bytesPerRow(), bytesPerRow) << width;
        EXPECT_EQ(buffer->pixelFormat(), 0x42475241u);
        EXPECT_EQ(buffer->dataSize(), bytesPerRow * 3);
        struct stat st {};
        ASSERT_EQ(::fstat(buffer->fd(), &st), 0);
        EXPECT_EQ(std::size_t(st.st_size), bytesPerRow * 3) << width;
    }
}

TEST(PixelBuffer, RefusesSizesOutsideOneTo8192) {
    struct Case { int width, height; bool made; };
    for (auto c : {Case{0, 1, false}, Case{1, 0, false}, Case{-4, 4, false}, Case{8193, 1, false},
                   Case{1, 8193, false}, Case{8192, 1, true}, Case{1, 8192, true}}) {
        EXPECT_EQ(cv::PixelBuffer::create(c.width, c.height) != nullptr, c.made) << c.width << "x" << c.height;
        EXPECT_EQ(cv::PixelBufferPool::create(c.width, c.height) != nullptr, c.made) << c.width << "x" << c.height;
    }
}

// What a receiving process can do with the fd: read, nothing else.
TEST(PixelBuffer, SealedSoAnotherHolderOfTheFdCanOnlyRead) {
    auto buffer = cv::PixelBuffer::create(64, 4);
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(buffer->isWritable());
    buffer->baseAddress()[0] = 0x11;

    cv::UniqueFd other(::open(("/proc/self/fd/" + std::to_string(buffer->fd())).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    int seals = ::fcntl(other.get(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);

    cv::UniqueFd writable(::open(("/proc/self/fd/" + std::to_string(buffer->fd())).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writable);
    void* w = ::mmap(nullptr, buffer->dataSize(), PROT_READ | PROT_WRITE, MAP_SHARED, writable.get(), 0);
    EXPECT_EQ(w, MAP_FAILED);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(writable.get(), 0), 0);
    std::uint8_t byte = 0;
    EXPECT_LT(::pwrite(writable.get(), &byte, 1, 0), 0);

    auto* r = static_cast<const std::uint8_t*>(::mmap(nullptr, buffer->dataSize(), PROT_READ, MAP_SHARED, other.get(), 0));
    ASSERT_NE(r, MAP_FAILED);
    EXPECT_EQ(r[0], 0x11);
    buffer->baseAddress()[0] = 0x22;  // the owner's own mapping still writes, and the reader sees it
    EXPECT_EQ(r[0], 0x22);
    ::munmap(const_cast<std::uint8_t*>(r), buffer->dataSize());
}

TEST(PixelBuffer, AdoptedBufferIsReadOnlyAndSharesTheMemory) {
    auto buffer = cv::PixelBuffer::create(20, 2);
    ASSERT_TRUE(buffer);
    buffer->baseAddress()[buffer->bytesPerRow()] = 0x5A;
    auto adopted = cv::PixelBuffer::adopt(cv::UniqueFd(::fcntl(buffer->fd(), F_DUPFD_CLOEXEC, 0)), buffer->layout());
    ASSERT_TRUE(adopted);
    EXPECT_FALSE(adopted->isWritable());
    EXPECT_EQ(adopted->baseAddress(), nullptr);
    EXPECT_EQ(inodeOf(adopted->fd()), inodeOf(buffer->fd()));
    ASSERT_NE(adopted->data(), nullptr);
    EXPECT_EQ(adopted->data()[buffer->bytesPerRow()], 0x5A);
    EXPECT_NE(adopted->id(), buffer->id());
}

TEST(PixelBufferPool, ABufferComesBackOnlyAfterItsLastReference) {
    auto pool = cv::PixelBufferPool::create(32, 8);
    ASSERT_TRUE(pool);
    auto first = pool->createPixelBuffer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 32);
    EXPECT_EQ(first->height(), 8);
    auto id = first->id();
    auto inode = inodeOf(first->fd());

    auto lease = first;  // another reader (e.g. the camera bus for another process) still holds it
    first.reset();
    auto second = pool->createPixelBuffer();
    EXPECT_NE(second->id(), id);
    lease.reset();
    EXPECT_EQ(pool->freeCount(), 1u);

    auto third = pool->createPixelBuffer();
    EXPECT_EQ(third->id(), id);
    EXPECT_EQ(inodeOf(third->fd()), inode);
    EXPECT_EQ(pool->freeCount(), 0u);
}

// Many slow readers made the pool grow; once they let go it keeps no more free buffers
// than are still out (at least minimumFree), and the memory of the rest is given back.
TEST(PixelBufferPool, TrimsItselfAsBuffersComeBack) {
    auto pool = cv::PixelBufferPool::create(64, 64);
    constexpr std::size_t keep = cv::PixelBufferPool::minimumFree;
    std::vector<std::shared_ptr<cv::PixelBuffer>> held;
    for (int i = 0; i < 40; ++i) held.push_back(pool->createPixelBuffer());
    auto mapped = [] { return testsupport::mappingsNamed("memfd:"); };
    const int before = mapped();
    held.resize(10);  // 30 back, 10 still out: 10 are kept
    EXPECT_EQ(pool->freeCount(), 10u);
    held.resize(1);
    EXPECT_EQ(pool->freeCount(), keep);
    held.clear();
    EXPECT_EQ(pool->freeCount(), keep);
    EXPECT_LE(mapped(), before - 40 + int(keep)) << "the buffers beyond what the pool keeps were not unmapped";

    // A steady use of a few buffers is served from the pool without new ones.
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 100; ++i) {
        auto a = pool->createPixelBuffer(), b = pool->createPixelBuffer();
        ids.insert(a->id());
        ids.insert(b->id());
    }
    EXPECT_LE(ids.size(), 10u);
    EXPECT_GE(pool->freeCount(), std::min<std::size_t>(keep, 2));
}

TEST(PixelBufferPool, BuffersOutliveTheirPool) {
    auto pool = cv::PixelBufferPool::create(16, 16);
    auto buffer = pool->createPixelBuffer();
    pool.reset();
    buffer->baseAddress()[0] = 1;  // still mapped
    buffer.reset();                // freed, not returned anywhere
}

TEST(PixelBufferPool, NeverHandsOneBufferToTwoHoldersAtOnce) {
    auto pool = cv::PixelBufferPool::create(16, 4);
    std::mutex mutex;
    std::set<std::uint64_t> inUse;
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto b = pool->createPixelBuffer();
                {
                    std::lock_guard lock(mutex);
                    if (!inUse.insert(b->id()).second) clash = true;
                }
                b->baseAddress()[0] = static_cast<std::uint8_t>(i);
                {
                    std::lock_guard lock(mutex);
                    inUse.erase(b->id());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(clash);
    EXPECT_LE(pool->freeCount(), 6u);
}

}  // namespace
}  // namespace orvane

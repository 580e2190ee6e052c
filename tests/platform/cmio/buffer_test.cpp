#include "platform/cmio/buffer_descriptor.hpp"
#include "platform/cmio/buffer_table.hpp"
#include "platform/process_mappings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <limits>

namespace orvane::platform::cmio {
namespace {

using corevideo::PixelBufferLayout;
using corevideo::UniqueFd;

// A memfd of size bytes, sealed with seals (0 = none).
UniqueFd memfd(std::size_t size, unsigned seals) {
    UniqueFd fd(::memfd_create("orvane-descriptor-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(fd.get(), off_t(size)), 0);
    if (seals) {
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
}

int mappingsOfTestMemfds() { return testsupport::mappingsNamed("orvane-descriptor-test"); }

TEST(BufferDescriptor, EveryBadDescriptorIsRefusedAndNothingIsMapped) {
    constexpr std::uint32_t bgra = 0x42475241;
    const PixelBufferLayout good{16, 4, 64, bgra, 0, 256};
    auto with = [&](auto change) {
        PixelBufferLayout l = good;
        change(l);
        return l;
    };
    constexpr unsigned sealed = F_SEAL_SHRINK | F_SEAL_GROW;
    struct Case {
        const char* name;
        PixelBufferLayout layout;
        std::size_t fileSize;
        unsigned seals;
        const char* why;  // nullptr: accepted
    };
    const Case cases[] = {
        {"BGRA, exact fit", good, 256, sealed, nullptr},
        {"BGRA at an offset, larger file", with([](auto& l) { l.offset = 4096; }), 8192, F_SEAL_SHRINK, nullptr},
        {"other pixel format", with([](auto& l) { l.pixelFormat = 0x34323076; }), 256, sealed,
         "pixel format 0x34323076 is not BGRA"},
        {"zero width", with([](auto& l) { l.width = 0; }), 256, sealed, "size 0x4 outside 1…8192"},
        {"negative height", with([](auto& l) { l.height = -4; }), 256, sealed, "size 16x-4 outside 1…8192"},
        {"wider than 8192", with([](auto& l) { l.width = 8193; l.bytesPerRow = 4 * 8193; }), 256, sealed,
         "size 8193x4 outside 1…8192"},
        {"stride below 4 x width", with([](auto& l) { l.bytesPerRow = 60; }), 256, sealed,
         "bytes per row 60 below 4 x width 16"},
        {"byte size below the picture", with([](auto& l) { l.byteSize = 255; }), 256, sealed,
         "byte size 255 below bytes per row x height 256"},
        {"picture past the end of the memfd", good, 255, sealed, "picture ends at byte 256, past the file's 255 bytes"},
        {"offset pushes it past the end", with([](auto& l) { l.offset = 1; }), 256, sealed,
         "picture ends at byte 257, past the file's 256 bytes"},
        {"offset + size overflows", with([](auto& l) { l.offset = std::numeric_limits<std::uint64_t>::max() - 100; }), 256,
         sealed, "offset + byte size overflows"},
        // A sparse memfd is large enough to pass the size check: the geometry bound has to refuse it.
        {"stride above 2^31 - 1", with([](auto& l) { l.bytesPerRow = 0x80000000u; l.byteSize = 4ull << 31; }),
         std::size_t(4) << 31, sealed, "bytes per row 2147483648 above 2147483647"},
        {"picture above 2^31 - 1 bytes", with([](auto& l) { l.bytesPerRow = 1u << 30; l.byteSize = 4ull << 30; }),
         std::size_t(4) << 30, sealed, "bytes per row x height 4294967296 above 2147483647"},
        {"picture end beyond a file offset", with([](auto& l) { l.offset = (1ull << 63) - 100; }), 256, sealed,
         "picture ends at byte 9223372036854775964, beyond what can be mapped"},
        {"memfd not sealed", good, 256, 0, "memfd is not sealed against shrinking"},
        {"sealed against growing only", good, 256, F_SEAL_GROW, "memfd is not sealed against shrinking"},
    };
    int before = mappingsOfTestMemfds();
    for (const auto& c : cases) {
        auto result = validateBufferDescriptor(c.layout, memfd(c.fileSize, c.seals));
        if (!c.why) {
            ASSERT_TRUE(std::holds_alternative<std::shared_ptr<corevideo::PixelBuffer>>(result)) << c.name;
            auto& buffer = std::get<std::shared_ptr<corevideo::PixelBuffer>>(result);
            EXPECT_FALSE(buffer->isWritable()) << c.name;
            EXPECT_EQ(buffer->layout(), c.layout) << c.name;
            EXPECT_EQ(mappingsOfTestMemfds(), before) << c.name << ": validation must not map";
            ASSERT_NE(buffer->data(), nullptr) << c.name;
            EXPECT_EQ(mappingsOfTestMemfds(), before + 1) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.name;
            EXPECT_EQ(std::get<std::string>(result), c.why) << c.name;
            EXPECT_EQ(mappingsOfTestMemfds(), before) << c.name;
        }
    }

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[1]);
    EXPECT_EQ(std::get<std::string>(validateBufferDescriptor(good, UniqueFd(pipeFds[0]))), "descriptor is not a regular file");
    EXPECT_EQ(std::get<std::string>(validateBufferDescriptor(good, UniqueFd())), "no descriptor");
}

TEST(BufferDescriptor, OurOwnBuffersPass) {
    for (auto [w, h] : {std::pair{1, 1}, std::pair{7, 3}, std::pair{1920, 1080}}) {
        auto buffer = corevideo::PixelBuffer::create(w, h);
        auto result = validateBufferDescriptor(buffer->layout(), UniqueFd(::fcntl(buffer->fd(), F_DUPFD_CLOEXEC, 0)));
        EXPECT_TRUE(std::holds_alternative<std::shared_ptr<corevideo::PixelBuffer>>(result)) << w << "x" << h;
    }
}

// An index is handed out again only when nothing can still name the buffer that had it.
TEST(OutboundBuffers, IndicesAreReusedOnlyWithoutLeases) {
    OutboundBuffers table;
    std::vector<std::shared_ptr<corevideo::PixelBuffer>> buffers;
    for (std::size_t i = 0; i < maxAnnouncedBuffers; ++i) {
        buffers.push_back(corevideo::PixelBuffer::create(2, 2));
        auto p = table.place(*buffers.back());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->index, i);
        EXPECT_TRUE(p->announce);
        EXPECT_TRUE(p->forget.empty());
        table.addLease(p->index, buffers.back());
    }
    auto again = table.place(*buffers[5]);  // announced once, then named by index
    ASSERT_TRUE(again);
    EXPECT_EQ(again->index, 5u);
    EXPECT_FALSE(again->announce);

    auto extra = corevideo::PixelBuffer::create(2, 2);
    EXPECT_EQ(table.place(*extra), std::nullopt);  // every index is leased
    EXPECT_EQ(table.leaseCount(), maxAnnouncedBuffers);

    auto released = table.release(9, 5);  // more than it holds: only the one lease ends
    EXPECT_EQ(released.size(), 1u);
    released.clear();
    auto evict = table.place(*extra);  // index 9 has no lease now
    ASSERT_TRUE(evict);
    EXPECT_EQ(evict->index, 9u);
    EXPECT_EQ(evict->forget, (std::vector<std::uint32_t>{9}));

    auto dropped = table.release(20, 1);
    dropped.clear();
    buffers[20].reset();  // that buffer dies: its index is forgotten and reused
    auto fresh = corevideo::PixelBuffer::create(2, 2);
    auto reuse = table.place(*fresh);
    ASSERT_TRUE(reuse);
    EXPECT_EQ(reuse->index, 20u);
    EXPECT_EQ(reuse->forget, (std::vector<std::uint32_t>{20}));

    EXPECT_EQ(table.releaseAll().size(), maxAnnouncedBuffers - 2);
    EXPECT_EQ(table.leaseCount(), 0u);
}

}  // namespace
}  // namespace orvane::platform::cmio

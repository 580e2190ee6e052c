#pragma once
// The buffers one side of a connection has announced to the other, by index, with the
// leases the other side holds on each (a lease ends with BUF_RELEASE). A buffer's
// descriptor crosses once; later frames name its index. An index is given back
// (BUF_FORGET) only when nobody holds a lease on it, so a late BUF_RELEASE can never
// hit the next buffer on that index. Not thread safe: the owner locks.

#include "platform/corevideo/pixel_buffer.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace orvane::platform::cmio {

inline constexpr std::size_t maxAnnouncedBuffers = 64;  // index space 0…63 each way

class OutboundBuffers {
public:
    struct Placement {
        std::uint32_t index = 0;
        bool announce = false;             // send BUF_ANNOUNCE (with the fd) for index
        std::vector<std::uint32_t> forget;  // send BUF_FORGET for these first
    };

    // Where image goes: its index when announced already, else a free one (indices of
    // buffers that died since are forgotten on the way; when all 64 are taken, the least
    // recently used one without leases). Absent when every index is leased.
    std::optional<Placement> place(const corevideo::PixelBuffer& image);

    void addLease(std::uint32_t index, std::shared_ptr<const void> lease);
    // Ends up to count leases of index; the references are returned so they die outside locks.
    std::vector<std::shared_ptr<const void>> release(std::uint32_t index, std::uint32_t count);
    std::vector<std::shared_ptr<const void>> releaseAll();
    std::size_t leaseCount() const { return leaseCount_; }

private:
    struct Slot {
        bool used = false;
        std::uint64_t bufferId = 0;
        std::weak_ptr<const void> lifetime;
        std::deque<std::shared_ptr<const void>> leases;
        std::uint64_t lastUse = 0;
    };
    std::array<Slot, maxAnnouncedBuffers> slots_;
    std::size_t leaseCount_ = 0;
    std::uint64_t useCounter_ = 0;
};

}  // namespace orvane::platform::cmio

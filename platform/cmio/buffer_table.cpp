#include "platform/cmio/buffer_table.hpp"

namespace orvane::platform::cmio {

std::optional<OutboundBuffers::Placement> OutboundBuffers::place(const corevideo::PixelBuffer& image) {
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        auto& s = slots_[i];
        if (s.used && s.bufferId == image.id() && !s.lifetime.expired()) {
            s.lastUse = ++useCounter_;
            return Placement{i, false, {}};
        }
    }
    Placement placement;
    // A dead buffer holds no lease (a lease keeps its buffer alive).
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].used && slots_[i].lifetime.expired()) {
            placement.forget.push_back(i);
            slots_[i] = Slot{};
        }
    }
    std::optional<std::uint32_t> slot;
    for (std::uint32_t i = 0; i < slots_.size() && !slot; ++i)
        if (!slots_[i].used) slot = i;
    if (!slot) {
        for (std::uint32_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].leases.empty() && (!slot || slots_[i].lastUse < slots_[*slot].lastUse)) slot = i;
        if (!slot) return std::nullopt;
        placement.forget.push_back(*slot);
    }
    auto& s = slots_[*slot];
    s = Slot{};
    s.used = true;
    s.bufferId = image.id();
    s.lifetime = image.lifetime();
    s.lastUse = ++useCounter_;
    placement.index = *slot;
    placement.announce = true;
    return placement;
}

void OutboundBuffers::addLease(std::uint32_t index, std::shared_ptr<const void> lease) {
    if (index >= slots_.size()) return;
    slots_[index].leases.push_back(std::move(lease));
    ++leaseCount_;
}

std::vector<std::shared_ptr<const void>> OutboundBuffers::release(std::uint32_t index, std::uint32_t count) {
    std::vector<std::shared_ptr<const void>> out;
    if (index >= slots_.size()) return out;
    auto& leases = slots_[index].leases;
    while (count > 0 && !leases.empty()) {
        out.push_back(std::move(leases.front()));
        leases.pop_front();
        --leaseCount_;
        --count;
    }
    return out;
}

std::vector<std::shared_ptr<const void>> OutboundBuffers::releaseAll() {
    std::vector<std::shared_ptr<const void>> out;
    for (auto& s : slots_) {
        for (auto& l : s.leases) out.push_back(std::move(l));
        s.leases.clear();
    }
    leaseCount_ = 0;
    return out;
}

}  // namespace orvane::platform::cmio

#pragma once
// A 128-bit identifier for devices and streams, made anew on every launch.

#include <array>
#include <cstdint>
#include <string>

namespace orvane::platform::cmio {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A random (version 4) identifier from the system's random source.
    static Uuid random();
    // 8-4-4-4-12 lower-case hex.
    std::string text() const;

    bool operator==(const Uuid&) const = default;
};

// Random bytes from the kernel's CSPRNG (getrandom); aborts only if the kernel refuses.
void fillRandom(void* out, std::size_t size);

}  // namespace orvane::platform::cmio

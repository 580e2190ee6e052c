#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}

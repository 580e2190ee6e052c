#pragma once

#include "platform/crypto/crypto_error.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace orvane::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Throws CryptoError (libraryFailure) only if OpenSSL itself fails.
Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}

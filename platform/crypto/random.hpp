#pragma once
// Random bytes from OpenSSL's CSPRNG, for keys and anything else secret.

#include "platform/bytes.hpp"
#include "platform/crypto/crypto_error.hpp"

#include <cstdint>
#include <span>

namespace orvane::platform::crypto {

// Fills the buffer; throws CryptoError (libraryFailure) when the generator cannot.
void randomBytes(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}

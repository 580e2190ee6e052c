#pragma once
// HKDF with SHA-256 (RFC 5869): extract, expand, and both in one call.

#include "platform/bytes.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/sha256.hpp"

#include <cstddef>

namespace orvane::platform::crypto {

// The most that one expand can produce: 255 blocks of 32 bytes.
inline constexpr std::size_t hkdfSha256MaxLength = 255 * 32;

// PRK = HMAC-SHA256(salt, input key material). An empty salt stands for 32 zero
// bytes; empty input key material throws invalidKey.
Sha256Digest hkdfSha256Extract(ByteView salt, ByteView inputKeyMaterial);

// `length` bytes of output keying material from a pseudorandom key of at least
// 32 bytes (shorter throws invalidKey). A length of 0 or above
// hkdfSha256MaxLength throws invalidArgument.
Bytes hkdfSha256Expand(ByteView pseudoRandomKey, ByteView info, std::size_t length);

// Extract with the salt, then expand with the info; the errors of both.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}

#pragma once
// A 256-bit symmetric key (the AES-256-GCM keys of the link).

#include "platform/bytes.hpp"
#include "platform/crypto/crypto_error.hpp"

#include <array>
#include <cstdint>

namespace orvane::platform::crypto {

class SymmetricKey {
public:
    static constexpr std::size_t size = 32;

    // A new key from the CSPRNG.
    static SymmetricKey generate();
    // Exactly 32 bytes; any other length throws invalidKey.
    static SymmetricKey fromBytes(ByteView bytes);
    explicit SymmetricKey(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}

    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey(SymmetricKey&&) = default;
    SymmetricKey& operator=(const SymmetricKey&) = default;
    SymmetricKey& operator=(SymmetricKey&&) = default;
    ~SymmetricKey();  // wipes the key bytes

    ByteView bytes() const { return bytes_; }

    // Constant time.
    bool operator==(const SymmetricKey& other) const;

private:
    std::array<std::uint8_t, size> bytes_;
};

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}

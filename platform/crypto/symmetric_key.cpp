#include "platform/crypto/symmetric_key.hpp"

#include "platform/crypto/constant_time.hpp"
#include "platform/crypto/random.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

namespace orvane::platform::crypto {

SymmetricKey SymmetricKey::generate() {
    std::array<std::uint8_t, size> bytes;
    randomBytes(bytes);
    SymmetricKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

SymmetricKey SymmetricKey::fromBytes(ByteView bytes) {
    if (bytes.size() != size) {
        throw CryptoError(CryptoError::Kind::invalidKey,
                          "a symmetric key must be 32 bytes, not " + std::to_string(bytes.size()));
    }
    std::array<std::uint8_t, size> copy;
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    SymmetricKey key(copy);
    OPENSSL_cleanse(copy.data(), copy.size());
    return key;
}

SymmetricKey::~SymmetricKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool SymmetricKey::operator==(const SymmetricKey& other) const { return constantTimeEqual(bytes_, other.bytes_); }

}  // namespace orvane::platform::crypto

#include "platform/crypto/sha256.hpp"

#include "platform/crypto/openssl_failure.hpp"

#include <openssl/evp.h>

namespace orvane::platform::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, "SHA-256 failed");
    }
    return digest;
}

}  // namespace orvane::platform::crypto

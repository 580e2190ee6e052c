#include "platform/crypto/random.hpp"

#include "platform/crypto/openssl_failure.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace orvane::platform::crypto {

void randomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, "random bytes unavailable");
        }
        out = out.subspan(chunk);
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomBytes(out);
    return out;
}

}  // namespace orvane::platform::crypto

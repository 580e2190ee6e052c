#pragma once
// The one error type of the crypto layer. Callers tell failures apart by kind:
// every problem with a key (wrong size, a peer key the agreement refuses) is
// invalidKey, a sealed box that does not open is authenticationFailed.

#include <stdexcept>
#include <string>

namespace orvane::platform::crypto {

class CryptoError : public std::runtime_error {
public:
    enum class Kind {
        invalidKey,            // a key of the wrong size, or an agreement the peer key makes fail
        authenticationFailed,  // a sealed box too short to hold nonce and tag, or whose tag does not verify
        invalidArgument,       // a size the caller got wrong (output buffer, HKDF length)
        libraryFailure,        // OpenSSL failed for another reason (allocation, random source)
    };

    CryptoError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}

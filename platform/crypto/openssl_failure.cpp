#include "platform/crypto/openssl_failure.hpp"

#include <openssl/err.h>

#include <string>

namespace orvane::platform::crypto::detail {

void throwOpenSslFailure(CryptoError::Kind kind, const char* what) {
    std::string message = what;
    if (unsigned long code = ERR_peek_error(); code != 0) {
        if (const char* reason = ERR_reason_error_string(code)) {
            message += ": ";
            message += reason;
        }
    }
    ERR_clear_error();
    throw CryptoError(kind, message);
}

}  // namespace orvane::platform::crypto::detail

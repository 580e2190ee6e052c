#pragma once
// Internal to the crypto layer: turns a failed OpenSSL call into a CryptoError.

#include "platform/crypto/crypto_error.hpp"

namespace orvane::platform::crypto::detail {

// Throws a CryptoError of the kind whose message is the text followed by
// OpenSSL's first queued reason, and empties this thread's error queue so that
// failures do not pile up in it.
[[noreturn]] void throwOpenSslFailure(CryptoError::Kind kind, const char* what);

}  // namespace orvane::platform::crypto::detail

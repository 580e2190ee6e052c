#pragma once
// The kind of CryptoError that a call throws, for tests.

#include "platform/crypto/crypto_error.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvane::platform::crypto::testing {

// Absent (and a test failure) when the call throws nothing.
template <typename F>
std::optional<CryptoError::Kind> kindThrownBy(F&& f) {
    try {
        f();
    } catch (const CryptoError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no CryptoError thrown";
    return std::nullopt;
}

}  // namespace orvane::platform::crypto::testing

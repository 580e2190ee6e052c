#pragma once
// Helpers for the tests of the link's key agreement and sealed frames.

#include "link/link_crypto.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvane::link::testing {

// The LinkCryptoError that a call throws; absent (and a test failure) when it throws none.
template <typename F>
std::optional<LinkCryptoError> linkCryptoErrorOf(F&& f) {
    try {
        f();
    } catch (const LinkCryptoError& error) {
        return error;
    }
    ADD_FAILURE() << "no LinkCryptoError thrown";
    return std::nullopt;
}

inline Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// A fixed private key: 32 bytes of one value.
inline crypto::X25519PrivateKey fixedKey(std::uint8_t value) {
    return crypto::X25519PrivateKey::fromRaw(filled(32, value));
}

inline Bytes publicBytes(const crypto::X25519PrivateKey& key) {
    const auto& raw = key.publicKey().rawRepresentation();
    return Bytes(raw.begin(), raw.end());
}

inline Bytes concat(Bytes a, ByteView b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace orvane::link::testing

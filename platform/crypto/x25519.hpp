#pragma once
// X25519 key agreement (Curve25519 Diffie-Hellman) with raw 32-byte keys.
// Every key failure is CryptoError::Kind::invalidKey: a raw key that is not
// 32 bytes, and an agreement that OpenSSL refuses because the peer's key is a
// low-order point (the all-zero shared secret).

#include "platform/bytes.hpp"
#include "platform/crypto/crypto_error.hpp"

#include <array>
#include <cstdint>

namespace orvane::platform::crypto {

using X25519RawKey = std::array<std::uint8_t, 32>;
using SharedSecret = std::array<std::uint8_t, 32>;

class X25519PublicKey {
public:
    static constexpr std::size_t size = 32;

    // Any 32 bytes are accepted here; whether they make a usable agreement is
    // known only when the agreement runs.
    static X25519PublicKey fromRaw(ByteView raw);
    explicit X25519PublicKey(const X25519RawKey& raw) : raw_(raw) {}

    const X25519RawKey& rawRepresentation() const { return raw_; }

    bool operator==(const X25519PublicKey&) const = default;

private:
    X25519RawKey raw_;
};

class X25519PrivateKey {
public:
    static constexpr std::size_t size = 32;

    // A new key from the CSPRNG.
    static X25519PrivateKey generate();
    // Any 32 bytes are a private key (clamping happens inside the agreement);
    // the bytes are kept as given, so rawRepresentation() returns them unchanged.
    static X25519PrivateKey fromRaw(ByteView raw);

    X25519PrivateKey(const X25519PrivateKey&) = default;
    X25519PrivateKey(X25519PrivateKey&&) = default;
    X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
    X25519PrivateKey& operator=(X25519PrivateKey&&) = default;
    ~X25519PrivateKey();  // wipes the private bytes

    const X25519RawKey& rawRepresentation() const { return raw_; }
    const X25519PublicKey& publicKey() const { return publicKey_; }

    // The 32-byte X25519 result with the peer's public key. Throws invalidKey
    // when OpenSSL refuses the agreement.
    SharedSecret sharedSecretFromKeyAgreement(const X25519PublicKey& peer) const;

    // Constant time over the private bytes.
    bool operator==(const X25519PrivateKey& other) const;

private:
    X25519PrivateKey(const X25519RawKey& raw, const X25519PublicKey& publicKey)
        : raw_(raw), publicKey_(publicKey) {}

    X25519RawKey raw_;
    X25519PublicKey publicKey_;
};

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}

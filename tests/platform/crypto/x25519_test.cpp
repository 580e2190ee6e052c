#include "platform/crypto/x25519.hpp"

#include "crypto_error_kind.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform::crypto {
namespace {

using testing::kindThrownBy;

Bytes hex(std::string_view text) { return fromHex(text).value(); }

// RFC 7748, section 5.2: the scalar is used as a private key, the u-coordinate
// as the peer's public key. The second u-coordinate has its top bit set, which
// X25519 ignores.
TEST(X25519, ScalarMultiplicationVectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* output;
    };
    for (auto [scalar, u, output] : {
             Case{"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                  "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
                  "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
             Case{"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                  "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
                  "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
         }) {
        auto key = X25519PrivateKey::fromRaw(hex(scalar));
        EXPECT_EQ(toHex(key.sharedSecretFromKeyAgreement(X25519PublicKey::fromRaw(hex(u)))), output) << scalar;
        // The raw form is the bytes as given, not clamped.
        EXPECT_EQ(toHex(key.rawRepresentation()), scalar);
    }
}

// RFC 7748, section 6.1.
TEST(X25519, DiffieHellmanVector) {
    auto alice = X25519PrivateKey::fromRaw(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = X25519PrivateKey::fromRaw(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(toHex(alice.publicKey().rawRepresentation()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob.publicKey().rawRepresentation()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(alice.sharedSecretFromKeyAgreement(bob.publicKey())), shared);
    EXPECT_EQ(toHex(bob.sharedSecretFromKeyAgreement(X25519PublicKey::fromRaw(alice.publicKey().rawRepresentation()))),
              shared);
}

TEST(X25519, GeneratedKeysAgreeAndSurviveTheirRawForm) {
    auto a = X25519PrivateKey::generate();
    auto b = X25519PrivateKey::generate();
    EXPECT_NE(a, b);
    EXPECT_NE(a.publicKey(), b.publicKey());
    EXPECT_EQ(a.sharedSecretFromKeyAgreement(b.publicKey()), b.sharedSecretFromKeyAgreement(a.publicKey()));
    auto restored = X25519PrivateKey::fromRaw(a.rawRepresentation());
    EXPECT_EQ(restored, a);
    EXPECT_EQ(restored.publicKey(), a.publicKey());
}

// Points of small order make the shared secret all zeros whatever the private
// key; the agreement must refuse them as a key error, not hand out a known secret.
TEST(X25519, LowOrderPeerKeysFailAsKeyErrors) {
    auto ours = X25519PrivateKey::generate();
    for (const char* point : {
             "0000000000000000000000000000000000000000000000000000000000000000",  // 0
             "0100000000000000000000000000000000000000000000000000000000000000",  // 1
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
             "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
             "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
             "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
         }) {
        auto peer = X25519PublicKey::fromRaw(hex(point));
        EXPECT_EQ(kindThrownBy([&] { ours.sharedSecretFromKeyAgreement(peer); }), CryptoError::Kind::invalidKey) << point;
    }
}

TEST(X25519, RawKeysOfTheWrongSizeAreKeyErrors) {
    for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
        const Bytes raw(size, 0x42);
        EXPECT_EQ(kindThrownBy([&] { X25519PrivateKey::fromRaw(raw); }), CryptoError::Kind::invalidKey) << size;
        EXPECT_EQ(kindThrownBy([&] { X25519PublicKey::fromRaw(raw); }), CryptoError::Kind::invalidKey) << size;
    }
}

}  // namespace
}  // namespace orvane::platform::crypto

#include "platform/crypto/aes_gcm.hpp"

#include "crypto_error_kind.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::platform::crypto {
namespace {

using testing::kindThrownBy;

Bytes hex(std::string_view text) { return fromHex(text).value(); }

AesGcm::Nonce nonceOf(std::string_view text) {
    AesGcm::Nonce nonce{};
    const auto bytes = hex(text);
    std::copy_n(bytes.begin(), std::min(bytes.size(), nonce.size()), nonce.begin());
    return nonce;
}

struct Vector {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// The published GCM test vectors of McGrew and Viega ("The Galois/Counter Mode
// of Operation"), test cases 13, 14 and 15: 256-bit keys, no additional data.
const Vector vectors[] = {
    {"13: empty plaintext", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14: one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15: four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcm, PublishedVectorsInTheCombinedForm) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        AesGcm gcm(SymmetricKey::fromBytes(hex(v.key)));
        const std::string combined = std::string(v.nonce) + v.ciphertext + v.tag;
        EXPECT_EQ(toHex(gcm.seal(nonceOf(v.nonce), hex(v.plaintext))), combined);
        EXPECT_EQ(toHex(gcm.open(hex(combined))), v.plaintext);
        // The object keeps its cipher contexts: a second round gives the same.
        EXPECT_EQ(toHex(gcm.seal(nonceOf(v.nonce), hex(v.plaintext))), combined);
        EXPECT_EQ(toHex(gcm.open(hex(combined))), v.plaintext);
    }
}

TEST(AesGcm, TamperedBoxesDoNotOpenAndLeaveTheObjectUsable) {
    const auto& v = vectors[2];
    AesGcm gcm(SymmetricKey::fromBytes(hex(v.key)));
    const Bytes genuine = hex(std::string(v.nonce) + v.ciphertext + v.tag);
    // One bit of the nonce, the first and last ciphertext byte, the first and last tag byte.
    for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, genuine.size() - 17, genuine.size() - 16,
                           genuine.size() - 1}) {
        Bytes tampered = genuine;
        tampered[at] ^= 0x01;
        EXPECT_EQ(kindThrownBy([&] { gcm.open(tampered); }), CryptoError::Kind::authenticationFailed) << at;
        // A failed open does not spoil the next one.
        EXPECT_EQ(toHex(gcm.open(genuine)), v.plaintext) << at;
    }
    // Cut short, or under another key.
    EXPECT_EQ(kindThrownBy([&] { gcm.open(ByteView(genuine).first(genuine.size() - 1)); }),
              CryptoError::Kind::authenticationFailed);
    AesGcm other(SymmetricKey::fromBytes(Bytes(32, 0x00)));
    EXPECT_EQ(kindThrownBy([&] { other.open(genuine); }), CryptoError::Kind::authenticationFailed);
}

TEST(AesGcm, BoxesTooShortForNonceAndTag) {
    AesGcm gcm(SymmetricKey::generate());
    for (std::size_t size : {0u, 12u, 27u}) {
        EXPECT_EQ(kindThrownBy([&] { gcm.open(Bytes(size, 0)); }), CryptoError::Kind::authenticationFailed) << size;
    }
    EXPECT_EQ(AesGcm::openedSize(27), std::nullopt);
    EXPECT_EQ(AesGcm::openedSize(28), 0u);
}

// Sealing from several pieces and opening into several is the same box as the
// whole plaintext at once.
TEST(AesGcm, PiecesAndCallerBuffers) {
    AesGcm gcm(SymmetricKey::generate());
    const AesGcm::Nonce nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const std::uint8_t kind = 5;
    const Bytes payload = bytesOf("payload bytes");
    Bytes whole(1 + payload.size(), kind);
    std::copy(payload.begin(), payload.end(), whole.begin() + 1);

    Bytes out(AesGcm::sealedSize(whole.size()) + 3, 0xEE);
    const auto written = gcm.sealInto(nonce, {ByteView(&kind, 1), Bytes{}, payload}, out);
    ASSERT_EQ(written, AesGcm::sealedSize(whole.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + written), gcm.seal(nonce, whole));
    EXPECT_EQ(out.back(), 0xEE);  // nothing written past the box

    const ByteView box(out.data(), written);
    std::uint8_t openedKind = 0;
    Bytes openedPayload(payload.size());
    gcm.openInto(box, {std::span(&openedKind, 1), openedPayload});
    EXPECT_EQ(openedKind, kind);
    EXPECT_EQ(openedPayload, payload);

    // Wrong sizes of the caller's buffers.
    Bytes small(AesGcm::sealedSize(whole.size()) - 1);
    EXPECT_EQ(kindThrownBy([&] { gcm.sealInto(nonce, {whole}, small); }), CryptoError::Kind::invalidArgument);
    Bytes wrong(whole.size() + 1);
    EXPECT_EQ(kindThrownBy([&] { gcm.openInto(box, {wrong}); }), CryptoError::Kind::invalidArgument);

    // A box that does not authenticate leaves no unverified plaintext behind.
    Bytes tampered(box.begin(), box.end());
    tampered.back() ^= 0x80;
    Bytes target(whole.size(), 0xAA);
    EXPECT_EQ(kindThrownBy([&] { gcm.openInto(tampered, {target}); }), CryptoError::Kind::authenticationFailed);
    EXPECT_EQ(target, Bytes(whole.size(), 0));
}

TEST(AesGcm, CopiesAreIndependentWithTheSameKey) {
    AesGcm a(SymmetricKey::generate());
    const AesGcm::Nonce nonce{};
    const Bytes box = a.seal(nonce, bytesOf("x"));
    AesGcm b = a;
    EXPECT_EQ(b, a);
    EXPECT_EQ(b.open(box), bytesOf("x"));
    AesGcm moved = std::move(b);
    EXPECT_EQ(moved.seal(nonce, bytesOf("x")), box);
    EXPECT_NE(AesGcm(SymmetricKey::generate()), a);
}

TEST(SymmetricKey, OnlyThirtyTwoBytes) {
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        EXPECT_EQ(kindThrownBy([&] { SymmetricKey::fromBytes(Bytes(size, 1)); }), CryptoError::Kind::invalidKey) << size;
    }
    const Bytes raw(32, 9);
    const auto key = SymmetricKey::fromBytes(raw);
    EXPECT_EQ(Bytes(key.bytes().begin(), key.bytes().end()), raw);
    EXPECT_NE(SymmetricKey::generate(), SymmetricKey::generate());
}

}  // namespace
}  // namespace orvane::platform::crypto

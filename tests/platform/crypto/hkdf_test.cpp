#include "platform/crypto/hkdf.hpp"

#include "crypto_error_kind.hpp"

#include <gtest/gtest.h>

namespace orvane::platform::crypto {
namespace {

using testing::kindThrownBy;

Bytes range(std::uint8_t first, std::uint8_t last) {
    Bytes out;
    for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// RFC 5869, appendix A, test cases 1 to 3 (the SHA-256 ones).
TEST(HkdfSha256, Rfc5869Vectors) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    const Case cases[] = {
        {"basic", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"longer inputs and outputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
         "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"empty salt and info", Bytes(22, 0x0b), {}, {}, 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prk = hkdfSha256Extract(c.salt, c.ikm);
        EXPECT_EQ(toHex(prk), c.prk);
        EXPECT_EQ(toHex(hkdfSha256Expand(prk, c.info, c.length)), c.okm);
        EXPECT_EQ(toHex(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
    }
}

TEST(HkdfSha256, OutputLengthsAndKeySizes) {
    const Bytes ikm(32, 0x01);
    const auto prk = hkdfSha256Extract({}, ikm);
    EXPECT_EQ(hkdfSha256(ikm, {}, {}, hkdfSha256MaxLength).size(), hkdfSha256MaxLength);
    // A shorter output is the front of a longer one.
    const auto longer = hkdfSha256Expand(prk, bytesOf("info"), 64);
    EXPECT_EQ(hkdfSha256Expand(prk, bytesOf("info"), 32), Bytes(longer.begin(), longer.begin() + 32));

    for (std::size_t length : {std::size_t{0}, hkdfSha256MaxLength + 1}) {
        EXPECT_EQ(kindThrownBy([&] { hkdfSha256(ikm, {}, {}, length); }), CryptoError::Kind::invalidArgument) << length;
        EXPECT_EQ(kindThrownBy([&] { hkdfSha256Expand(prk, {}, length); }), CryptoError::Kind::invalidArgument) << length;
    }
    EXPECT_EQ(kindThrownBy([&] { hkdfSha256Expand(ByteView(prk).first(31), {}, 32); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(kindThrownBy([&] { hkdfSha256({}, {}, {}, 32); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(kindThrownBy([&] { hkdfSha256Extract(bytesOf("salt"), {}); }), CryptoError::Kind::invalidKey);
}

}  // namespace
}  // namespace orvane::platform::crypto

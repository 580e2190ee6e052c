#include "platform/crypto/constant_time.hpp"
#include "platform/crypto/random.hpp"

#include <gtest/gtest.h>

namespace orvane::platform::crypto {
namespace {

TEST(ConstantTimeEqual, LengthsAndContents) {
    const Bytes a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const Bytes lastDiffers{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xfe};
    const Bytes firstDiffers{0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_TRUE(constantTimeEqual(a, a));
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
    EXPECT_FALSE(constantTimeEqual(a, lastDiffers));
    EXPECT_FALSE(constantTimeEqual(a, firstDiffers));
    EXPECT_FALSE(constantTimeEqual(a, ByteView(a).first(15)));
    EXPECT_FALSE(constantTimeEqual(Bytes{}, a));
}

TEST(RandomBytes, FillsWhatIsAsked) {
    EXPECT_TRUE(randomBytes(0).empty());
    const auto a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
}

}  // namespace
}  // namespace orvane::platform::crypto

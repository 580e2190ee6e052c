#include "link/link_peer_identity.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

TEST(LinkFingerprint, FirstEightDigestBytesInUpperCaseGroupsOfFour) {
    struct Case { Bytes bytes; const char* fingerprint; };
    for (const auto& [bytes, fingerprint] : {
             Case{Bytes(32, 0x00), "6668-7AAD-F862-BD77"},
             Case{Bytes(32, 0x01), "72CD-6E84-22C4-07FB"},
             Case{Bytes{}, "E3B0-C442-98FC-1C14"},
             Case{bytesOf("abc"), "BA78-16BF-8F01-CFEA"},
         }) {
        EXPECT_EQ(LinkFingerprint::shortOf(bytes), fingerprint) << toHex(bytes);
    }
}

TEST(LinkPeerIdentity, FingerprintIsThatOfItsKeyAndEqualityCoversBothFields) {
    LinkPeerIdentity zero{Bytes(32, 0), "Pixel"};
    EXPECT_EQ(zero.fingerprint(), "6668-7AAD-F862-BD77");
    EXPECT_EQ(zero, (LinkPeerIdentity{Bytes(32, 0), "Pixel"}));
    EXPECT_NE(zero, (LinkPeerIdentity{Bytes(32, 0), "pixel"}));
    EXPECT_NE(zero, (LinkPeerIdentity{Bytes(32, 1), "Pixel"}));
}

}  // namespace
}  // namespace orvane::link

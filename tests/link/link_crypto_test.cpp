#include "link/link_crypto.hpp"

#include "link_crypto_testing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace orvane::link {
namespace {

using namespace orvane::link::testing;
using Role = LinkSessionKeys::Role;
using Case = LinkCryptoError::Case;

const std::string replacement = "\xEF\xBF\xBD";

LinkHello::Key key32(std::uint8_t value) {
    LinkHello::Key key;
    key.fill(value);
    return key;
}

// The header of a hello: version, two keys of 0x11 and 0x22, the name length.
Bytes helloHeader(std::uint8_t version, std::uint16_t nameLength) {
    Bytes out{version};
    out.insert(out.end(), 32, 0x11);
    out.insert(out.end(), 32, 0x22);
    out.push_back(static_cast<std::uint8_t>(nameLength >> 8));
    out.push_back(static_cast<std::uint8_t>(nameLength));
    return out;
}

TEST(LinkCryptoError, CarriesItsCaseAndTheUnknownKindByte) {
    EXPECT_EQ(LinkCryptoError::unknownInnerKind(200).errorCase(), Case::unknownInnerKind);
    EXPECT_EQ(LinkCryptoError::unknownInnerKind(200).innerKindByte(), 200);
    EXPECT_EQ(LinkCryptoError::unknownInnerKind(200), LinkCryptoError::unknownInnerKind(200));
    EXPECT_NE(LinkCryptoError::unknownInnerKind(200), LinkCryptoError::unknownInnerKind(0));
    EXPECT_NE(LinkCryptoError::openFailed(), LinkCryptoError::replayedFrame());
    EXPECT_EQ(LinkCryptoError::badPublicKey().errorCase(), Case::badPublicKey);
}

TEST(LinkIdentity, RawPrivateKeyRoundTripsAndWrongSizesAreBadKeys) {
    // RFC 7748 section 6.1: Alice's private key and its public key.
    const Bytes alice = *fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const LinkIdentity identity(alice);
    EXPECT_EQ(toHex(identity.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(identity.rawPrivateKey(), alice);

    const LinkIdentity random;
    const LinkIdentity restored(random.rawPrivateKey());
    EXPECT_EQ(restored.publicKey(), random.publicKey());
    EXPECT_EQ(restored, random);
    EXPECT_NE(LinkIdentity().publicKey(), random.publicKey());

    for (std::size_t size : {0, 31, 33}) {
        EXPECT_EQ(linkCryptoErrorOf([&] { LinkIdentity{filled(size, 7)}; }), LinkCryptoError::badPublicKey())
            << size << " bytes";
    }
}

TEST(LinkHello, EncodesToTheWireLayout) {
    const LinkHello hello{key32(0x11), key32(0x22), "Mac", 2};
    EXPECT_EQ(hello.encoded(), concat(helloHeader(2, 3), bytesOf("Mac")));

    const LinkHello empty{key32(0x11), key32(0x22), "", 2};
    EXPECT_EQ(empty.encoded(), helloHeader(2, 0));
    EXPECT_EQ(LinkHello::decode(empty.encoded()), empty);
    EXPECT_EQ(empty.peer(), (LinkPeerIdentity{filled(32, 0x11), ""}));
}

TEST(LinkHello, LongNamesAreCutToTheLengthField) {
    // 35,000 two-byte characters: the cut at 65,535 bytes splits the last one.
    std::string name;
    for (int i = 0; i < 35'000; ++i) name += "\xC3\xA9";
    const Bytes wire = LinkHello{key32(1), key32(2), name, 2}.encoded();
    ASSERT_EQ(wire.size(), 67u + 65'535u);
    EXPECT_EQ(wire[65], 0xFF);
    EXPECT_EQ(wire[66], 0xFF);
    EXPECT_EQ(Bytes(wire.begin() + 67, wire.end()), bytesOf(std::string_view(name).substr(0, 65'535)));

    const auto decoded = LinkHello::decode(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, name.substr(0, 65'534) + replacement);
}

TEST(LinkHello, DecodeCases) {
    struct Row {
        const char* what;
        Bytes wire;
        std::optional<std::string> name;  // absent: the hello does not decode
        std::uint8_t version = 2;
    };
    Bytes bytes66 = helloHeader(2, 0);
    bytes66.pop_back();
    const std::vector<Row> rows = {
        {"66 bytes", bytes66, std::nullopt},
        {"67 bytes, empty name", helloHeader(2, 0), ""},
        {"version 0", helloHeader(0, 0), std::nullopt},
        {"version 3", concat(helloHeader(3, 2), bytesOf("ok")), std::nullopt},
        {"version 255", helloHeader(255, 0), std::nullopt},
        {"version 1", concat(helloHeader(1, 2), bytesOf("ok")), "ok", 1},
        {"name shorter than its length", concat(helloHeader(2, 5), bytesOf("abcd")), std::nullopt},
        {"bytes after the name", concat(helloHeader(2, 5), bytesOf("abcdef")), "abcde"},
        {"invalid UTF-8", concat(helloHeader(2, 3), Bytes{'a', 0xFF, 'b'}), "a" + replacement + "b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto hello = LinkHello::decode(row.wire);
        ASSERT_EQ(hello.has_value(), row.name.has_value());
        if (!hello) continue;
        EXPECT_EQ(hello->name, *row.name);
        EXPECT_EQ(hello->protocolVersion, row.version);
        EXPECT_EQ(hello->isLegacy(), row.version == 1);
        EXPECT_EQ(hello->longTermKey, key32(0x11));
        EXPECT_EQ(hello->ephemeralKey, key32(0x22));
    }
}

// Two ends with fixed keys and the hellos they would exchange.
class KeySchedule : public ::testing::Test {
protected:
    crypto::X25519PrivateKey dialerStatic = fixedKey(0xD1);
    crypto::X25519PrivateKey dialerEphemeral = fixedKey(0xD2);
    crypto::X25519PrivateKey listenerStatic = fixedKey(0x51);
    crypto::X25519PrivateKey listenerEphemeral = fixedKey(0x52);
    Bytes dialerHello = concat(helloHeader(2, 3), bytesOf("Mac"));
    Bytes listenerHello = concat(helloHeader(2, 5), bytesOf("Phone"));

    LinkHandshakeSecrets atDialer(ByteView listenerBytes, ByteView dialerBytes) const {
        return LinkSessionKeys::deriveV2(Role::dialer, dialerStatic, dialerEphemeral, publicBytes(listenerStatic),
                                         publicBytes(listenerEphemeral), listenerBytes, dialerBytes);
    }
    LinkHandshakeSecrets atListener(ByteView listenerBytes, ByteView dialerBytes) const {
        return LinkSessionKeys::deriveV2(Role::listener, listenerStatic, listenerEphemeral, publicBytes(dialerStatic),
                                         publicBytes(dialerEphemeral), listenerBytes, dialerBytes);
    }
};

TEST_F(KeySchedule, BothRolesDeriveCrossedKeysAndConfirmations) {
    const auto dialer = atDialer(listenerHello, dialerHello);
    const auto listener = atListener(listenerHello, dialerHello);
    EXPECT_EQ(dialer.keys.send, listener.keys.receive);
    EXPECT_EQ(dialer.keys.receive, listener.keys.send);
    EXPECT_NE(dialer.keys.send, dialer.keys.receive);
    EXPECT_EQ(dialer.ourConfirm, listener.expectedPeerConfirm);
    EXPECT_EQ(listener.ourConfirm, dialer.expectedPeerConfirm);
    EXPECT_NE(dialer.ourConfirm, listener.ourConfirm);
    EXPECT_EQ(dialer.ourConfirm.size(), 32u);
    EXPECT_TRUE(listener.isPeerConfirm(dialer.ourConfirm));
    EXPECT_TRUE(dialer.isPeerConfirm(listener.ourConfirm));
}

TEST_F(KeySchedule, EveryOutputDependsOnBothHellosAndTheirOrder) {
    const auto base = atDialer(listenerHello, dialerHello);
    Bytes flippedListener = listenerHello;
    flippedListener[40] ^= 0x01;
    Bytes flippedDialer = dialerHello;
    flippedDialer.back() ^= 0x80;
    struct Row {
        const char* what;
        Bytes listenerBytes;
        Bytes dialerBytes;
    };
    for (const auto& row : std::vector<Row>{
             {"hellos swapped", dialerHello, listenerHello},
             {"one byte of the listener's hello", flippedListener, dialerHello},
             {"one byte of the dialer's hello", listenerHello, flippedDialer},
             {"a byte after the dialer's name", listenerHello, concat(dialerHello, Bytes{0})},
         }) {
        SCOPED_TRACE(row.what);
        const auto other = atDialer(row.listenerBytes, row.dialerBytes);
        EXPECT_NE(other.keys.send, base.keys.send);
        EXPECT_NE(other.keys.receive, base.keys.receive);
        EXPECT_NE(other.ourConfirm, base.ourConfirm);
        EXPECT_NE(other.expectedPeerConfirm, base.expectedPeerConfirm);
    }
}

TEST_F(KeySchedule, UnusablePeerKeysAreBadPublicKeys) {
    // u = 0 and u = 1 are low-order points: the agreement refuses them.
    Bytes one(32, 0);
    one[0] = 1;
    const Bytes good = publicBytes(listenerStatic);
    struct Row {
        const char* what;
        Bytes peerStatic;
        Bytes peerEphemeral;
    };
    for (const auto& row : std::vector<Row>{
             {"31-byte long-term key", filled(31, 9), good},
             {"31-byte ephemeral key", good, filled(31, 9)},
             {"33-byte ephemeral key", good, filled(33, 9)},
             {"all-zero long-term key", filled(32, 0), good},
             {"low-order ephemeral key", good, one},
         }) {
        SCOPED_TRACE(row.what);
        for (Role role : {Role::dialer, Role::listener}) {
            EXPECT_EQ(linkCryptoErrorOf([&] {
                          LinkSessionKeys::deriveV2(role, dialerStatic, dialerEphemeral, row.peerStatic,
                                                    row.peerEphemeral, listenerHello, dialerHello);
                      }),
                      LinkCryptoError::badPublicKey());
        }
    }
    EXPECT_EQ(linkCryptoErrorOf([&] { LinkSessionKeys::deriveForLegacyDecline(Role::listener, listenerEphemeral, one); }),
              LinkCryptoError::badPublicKey());
    EXPECT_EQ(linkCryptoErrorOf(
                  [&] { LinkSessionKeys::deriveForLegacyDecline(Role::listener, listenerEphemeral, filled(31, 9)); }),
              LinkCryptoError::badPublicKey());
}

TEST_F(KeySchedule, LegacyDeclineKeysCrossAndDifferFromTheCurrentSchedule) {
    const auto listener =
        LinkSessionKeys::deriveForLegacyDecline(Role::listener, listenerEphemeral, publicBytes(dialerEphemeral));
    const auto dialer =
        LinkSessionKeys::deriveForLegacyDecline(Role::dialer, dialerEphemeral, publicBytes(listenerEphemeral));
    EXPECT_EQ(listener.send, dialer.receive);
    EXPECT_EQ(listener.receive, dialer.send);
    EXPECT_NE(listener.send, listener.receive);
    EXPECT_NE(listener, atListener(listenerHello, dialerHello).keys);
}

TEST_F(KeySchedule, PeerConfirmationMustMatchExactly) {
    const auto secrets = atDialer(listenerHello, dialerHello);
    const Bytes expected = secrets.expectedPeerConfirm;
    Bytes lastChanged = expected;
    lastChanged.back() ^= 0x01;
    Bytes firstChanged = expected;
    firstChanged.front() ^= 0x80;
    struct Row {
        const char* what;
        Bytes candidate;
        bool accepted;
    };
    for (const auto& row : std::vector<Row>{
             {"the expected value", expected, true},
             {"empty", {}, false},
             {"last byte changed", lastChanged, false},
             {"first byte changed", firstChanged, false},
             {"31-byte prefix", Bytes(expected.begin(), expected.end() - 1), false},
             {"one byte more", concat(expected, Bytes{0}), false},
             {"our own value", secrets.ourConfirm, false},
         }) {
        EXPECT_EQ(secrets.isPeerConfirm(row.candidate), row.accepted) << row.what;
    }
}

}  // namespace
}  // namespace orvane::link

// Checks the checked-in key-agreement vectors (tests/data/link-handshake-v2.json)
// field by field: once through the link's own types, and once from the crypto
// primitives with the protocol's label texts written out here, so that the
// schedule is pinned to the bytes and not only to itself.

#include "link/link_cipher.hpp"
#include "link/link_crypto.hpp"
#include "link/link_handshake.hpp"
#include "link_crypto_testing.hpp"
#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/sha256.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>

namespace orvane::link {
namespace {

using namespace orvane::link::testing;
using Role = LinkSessionKeys::Role;
using Json = nlohmann::json;

class HandshakeVectors : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/link-handshake-v2.json");
        ASSERT_TRUE(in) << "tests/data/link-handshake-v2.json missing";
        v = Json::parse(in);
    }

    static Bytes hex(const Json& field) {
        const auto text = field.get<std::string>();
        const auto bytes = fromHex(text);
        EXPECT_TRUE(bytes && toHex(*bytes) == text) << "not lower-case hex: " << text;
        return bytes.value_or(Bytes{});
    }
    Bytes field(const char* name) const { return hex(v.at(name)); }
    crypto::X25519PrivateKey key(const char* name) const { return crypto::X25519PrivateKey::fromRaw(field(name)); }
    std::string text(const char* name) const { return v.at(name).get<std::string>(); }

    LinkHandshakeSecrets derive(Role role) const {
        const bool dialer = role == Role::dialer;
        return LinkSessionKeys::deriveV2(
            role, key(dialer ? "dialer_static" : "listener_static"),
            key(dialer ? "dialer_ephemeral" : "listener_ephemeral"),
            publicBytes(key(dialer ? "listener_static" : "dialer_static")),
            publicBytes(key(dialer ? "listener_ephemeral" : "dialer_ephemeral")), field("listener_hello"),
            field("dialer_hello"));
    }

    Json v;
};

Bytes labelled(ByteView ikm, ByteView salt, std::string_view label) {
    return crypto::hkdfSha256(ikm, salt, bytesOf(label), 32);
}

Bytes agreement(const crypto::X25519PrivateKey& ours, const crypto::X25519PrivateKey& theirs) {
    const auto secret = ours.sharedSecretFromKeyAgreement(theirs.publicKey());
    return Bytes(secret.begin(), secret.end());
}

TEST_F(HandshakeVectors, LongTermKeysAreThePublishedOnes) {
    // RFC 7748 section 6.1: the public keys of Alice (here the dialer) and Bob.
    EXPECT_EQ(toHex(LinkIdentity(field("dialer_static")).publicKey()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(LinkIdentity(field("listener_static")).publicKey()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::set<Bytes> distinct = {field("dialer_static"), field("dialer_ephemeral"), field("listener_static"),
                                      field("listener_ephemeral")};
    EXPECT_EQ(distinct.size(), 4u);
}

TEST_F(HandshakeVectors, HellosAndSalt) {
    struct Side {
        const char* staticKey;
        const char* ephemeralKey;
        const char* name;
        const char* hello;
    };
    for (const auto& side : {Side{"dialer_static", "dialer_ephemeral", "dialer_name", "dialer_hello"},
                             Side{"listener_static", "listener_ephemeral", "listener_name", "listener_hello"}}) {
        SCOPED_TRACE(side.hello);
        const LinkHello hello{key(side.staticKey).publicKey().rawRepresentation(),
                              key(side.ephemeralKey).publicKey().rawRepresentation(), text(side.name), 2};
        EXPECT_EQ(hello.encoded(), field(side.hello));
        EXPECT_EQ(LinkHello::decode(field(side.hello)), hello);
    }
    const auto salt = crypto::sha256(concat(field("listener_hello"), field("dialer_hello")));
    EXPECT_EQ(Bytes(salt.begin(), salt.end()), field("salt"));
}

TEST_F(HandshakeVectors, KeyScheduleFromThePrimitivesAndTheLabelTexts) {
    const Bytes ikm = concat(concat(agreement(key("dialer_ephemeral"), key("listener_ephemeral")),
                                    agreement(key("dialer_ephemeral"), key("listener_static"))),
                             agreement(key("dialer_static"), key("listener_ephemeral")));
    const Bytes salt = field("salt");
    EXPECT_EQ(labelled(ikm, salt, "orvane-link-v2 phone->mac"), field("key_phone_to_mac"));
    EXPECT_EQ(labelled(ikm, salt, "orvane-link-v2 mac->phone"), field("key_mac_to_phone"));
    EXPECT_EQ(labelled(ikm, salt, "orvane-link-v2 confirm phone"), field("confirm_phone"));
    EXPECT_EQ(labelled(ikm, salt, "orvane-link-v2 confirm mac"), field("confirm_mac"));

    const auto& v1 = v.at("v1_decline");
    const auto v1Listener = crypto::X25519PrivateKey::fromRaw(hex(v1.at("listener_ephemeral")));
    const auto v1Dialer = crypto::X25519PrivateKey::fromRaw(hex(v1.at("dialer_ephemeral")));
    const Bytes shared = agreement(v1Listener, v1Dialer);
    EXPECT_EQ(labelled(shared, bytesOf("orvane-link-v1 salt"), "orvane-link-v1 phone->mac"),
              hex(v1.at("key_phone_to_mac")));
    EXPECT_EQ(labelled(shared, bytesOf("orvane-link-v1 salt"), "orvane-link-v1 mac->phone"),
              hex(v1.at("key_mac_to_phone")));
}

TEST_F(HandshakeVectors, KeyScheduleThroughTheLinkTypes) {
    const auto dialer = derive(Role::dialer);
    const auto listener = derive(Role::listener);
    EXPECT_EQ(Bytes(dialer.keys.send.bytes().begin(), dialer.keys.send.bytes().end()), field("key_mac_to_phone"));
    EXPECT_EQ(Bytes(dialer.keys.receive.bytes().begin(), dialer.keys.receive.bytes().end()), field("key_phone_to_mac"));
    EXPECT_EQ(dialer.ourConfirm, field("confirm_mac"));
    EXPECT_EQ(dialer.expectedPeerConfirm, field("confirm_phone"));
    EXPECT_EQ(listener.keys.send, dialer.keys.receive);
    EXPECT_EQ(listener.keys.receive, dialer.keys.send);
    EXPECT_EQ(listener.ourConfirm, field("confirm_phone"));
    EXPECT_EQ(listener.expectedPeerConfirm, field("confirm_mac"));

    // The handshake driver picks the same hellos for the salt and makes the same reply.
    LinkHandshake atDialer(Role::dialer, LinkIdentity(field("dialer_static")));
    atDialer.ephemeral = key("dialer_ephemeral");
    LinkHandshake atListener(Role::listener, LinkIdentity(field("listener_static")));
    atListener.ephemeral = key("listener_ephemeral");
    EXPECT_EQ(atDialer.makeHello(text("dialer_name")), field("dialer_hello"));
    const auto phone = atListener.receiveHello(field("dialer_hello"), text("listener_name"));
    ASSERT_TRUE(phone.derived());
    EXPECT_EQ(phone.derived()->replyHello, field("listener_hello"));
    ASSERT_TRUE(atDialer.receiveHello(field("listener_hello"), text("dialer_name")).derived());
    EXPECT_EQ(atDialer.secrets, dialer);
    EXPECT_EQ(atListener.secrets, listener);

    const auto& v1 = v.at("v1_decline");
    const auto legacy = LinkSessionKeys::deriveForLegacyDecline(
        Role::dialer, crypto::X25519PrivateKey::fromRaw(hex(v1.at("dialer_ephemeral"))),
        publicBytes(crypto::X25519PrivateKey::fromRaw(hex(v1.at("listener_ephemeral")))));
    EXPECT_EQ(Bytes(legacy.receive.bytes().begin(), legacy.receive.bytes().end()), hex(v1.at("key_phone_to_mac")));
    EXPECT_EQ(Bytes(legacy.send.bytes().begin(), legacy.send.bytes().end()), hex(v1.at("key_mac_to_phone")));
}

TEST_F(HandshakeVectors, SealedFramesEachWay) {
    const auto dialer = derive(Role::dialer);
    const auto listener = derive(Role::listener);
    std::set<std::pair<std::string, std::uint64_t>> seen;
    for (const auto& entry : v.at("sealed")) {
        const auto direction = entry.at("direction").get<std::string>();
        const auto counter = entry.at("counter").get<std::uint64_t>();
        SCOPED_TRACE(direction + " " + std::to_string(counter));
        ASSERT_TRUE(direction == "mac_to_phone" || direction == "phone_to_mac");
        seen.insert({direction, counter});
        const bool fromMac = direction == "mac_to_phone";
        const auto kind = linkFrameKind(entry.at("inner_kind").get<std::uint8_t>());
        ASSERT_TRUE(kind);
        const LinkFrame inner(*kind, hex(entry.at("inner_payload")));
        const Bytes sealed = hex(entry.at("sealed_payload"));

        LinkCipher sender((fromMac ? dialer : listener).keys, counter, std::nullopt);
        EXPECT_EQ(sender.seal(inner), sealed);
        LinkCipher receiver((fromMac ? listener : dialer).keys);
        EXPECT_EQ(receiver.open(sealed), inner);
        // The same box from the bare primitive: nonce, then kind byte and payload.
        const Bytes plaintext = concat(Bytes{entry.at("inner_kind").get<std::uint8_t>()}, inner.payload);
        EXPECT_EQ(crypto::AesGcm(crypto::SymmetricKey::fromBytes(field(fromMac ? "key_mac_to_phone" : "key_phone_to_mac")))
                      .seal(LinkCipher::nonce(counter), plaintext),
                  sealed);
    }
    const std::set<std::pair<std::string, std::uint64_t>> firstTwoEachWay = {
        {"mac_to_phone", 0}, {"mac_to_phone", 1}, {"phone_to_mac", 0}, {"phone_to_mac", 1}};
    EXPECT_EQ(seen, firstTwoEachWay);
}

}  // namespace
}  // namespace orvane::link

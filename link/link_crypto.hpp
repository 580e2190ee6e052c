#pragma once
// The long-term identity of one end of the link, the hello that announces it,
// and the key schedule that turns two hellos into the session's keys and the
// two key-confirmation values.

#include "link/link_peer_identity.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/symmetric_key.hpp"
#include "platform/crypto/x25519.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::link {

// The one error type of the link's key agreement and sealed frames.
class LinkCryptoError : public std::runtime_error {
public:
    enum class Case : std::uint8_t {
        unknownInnerKind,    // a sealed frame opened to a kind byte that is no known kind
        malformedHandshake,  // reserved: nothing in the link module raises it
        badPublicKey,        // a peer key the agreement refuses, or a raw private key that is no key
        sealFailed,          // a frame could not be sealed (including: no counter left)
        openFailed,          // a sealed frame too short, not authentic, or empty inside
        replayedFrame,       // a sealed frame whose counter is not above the highest accepted
    };

    explicit LinkCryptoError(Case errorCase);
    static LinkCryptoError unknownInnerKind(std::uint8_t kindByte);
    static LinkCryptoError malformedHandshake() { return LinkCryptoError(Case::malformedHandshake); }
    static LinkCryptoError badPublicKey() { return LinkCryptoError(Case::badPublicKey); }
    static LinkCryptoError sealFailed() { return LinkCryptoError(Case::sealFailed); }
    static LinkCryptoError openFailed() { return LinkCryptoError(Case::openFailed); }
    static LinkCryptoError replayedFrame() { return LinkCryptoError(Case::replayedFrame); }

    Case errorCase() const { return case_; }
    // The byte that unknownInnerKind carries; 0 for every other case.
    std::uint8_t innerKindByte() const { return innerKindByte_; }

    bool operator==(const LinkCryptoError& other) const {
        return case_ == other.case_ && innerKindByte_ == other.innerKindByte_;
    }

private:
    LinkCryptoError(Case errorCase, std::uint8_t kindByte);
    Case case_;
    std::uint8_t innerKindByte_ = 0;
};

// This end's long-term X25519 key pair.
struct LinkIdentity {
    crypto::X25519PrivateKey privateKey;

    // A new random key, stored nowhere.
    LinkIdentity();
    explicit LinkIdentity(crypto::X25519PrivateKey privateKey) : privateKey(std::move(privateKey)) {}
    // From 32 raw bytes; any other length throws LinkCryptoError (badPublicKey).
    explicit LinkIdentity(ByteView rawPrivateKey);

    Bytes rawPrivateKey() const;  // 32 bytes; secret
    Bytes publicKey() const;      // 32 bytes
    std::string fingerprint() const { return LinkFingerprint::shortOf(publicKey()); }

    bool operator==(const LinkIdentity&) const = default;
};

// What each end announces, in clear, as the payload of a handshake frame.
// Wire form: version (1), long-term key (32), ephemeral key (32), name length N
// (2, big-endian), N bytes of UTF-8 name.
struct LinkHello {
    using Key = crypto::X25519RawKey;  // a raw X25519 public key, 32 bytes
    static constexpr std::uint8_t version = 2;
    static constexpr std::size_t headerSize = 67;  // everything before the name
    static constexpr std::size_t maxNameBytes = 65'535;

    Key longTermKey;
    Key ephemeralKey;
    std::string name;
    std::uint8_t protocolVersion = version;

    bool isLegacy() const { return protocolVersion == 1; }
    LinkPeerIdentity peer() const;

    // The name goes out as its first 65,535 bytes, a cut that may split a character.
    Bytes encoded() const;
    // Absent for fewer than 67 bytes, a version byte other than 1 or 2, or fewer
    // name bytes than announced. The keys are not checked; invalid UTF-8 in the
    // name becomes U+FFFD; bytes after the name are ignored.
    static std::optional<LinkHello> decode(ByteView bytes);

    bool operator==(const LinkHello&) const = default;
};

struct LinkHandshakeSecrets;

// One end's two AES-256-GCM keys of a session.
struct LinkSessionKeys {
    // The listener is the phone, the dialer the Mac.
    enum class Role : std::uint8_t { listener, dialer };

    crypto::SymmetricKey send;
    crypto::SymmetricKey receive;

    bool operator==(const LinkSessionKeys&) const = default;

    // The current key schedule: three X25519 agreements over both ends' long-term
    // and ephemeral keys, salted with SHA-256(listenerHello ‖ dialerHello) where
    // each hello is exactly the handshake payload that carried it. Throws
    // LinkCryptoError (badPublicKey) for a peer key that is not 32 bytes or that
    // makes an agreement fail.
    static LinkHandshakeSecrets deriveV2(Role role, const crypto::X25519PrivateKey& ourStatic,
                                         const crypto::X25519PrivateKey& ourEphemeral, ByteView peerStaticKey,
                                         ByteView peerEphemeralKey, ByteView listenerHello, ByteView dialerHello);

    // The version-1 schedule, kept only so that a listener can send an old dialer
    // a sealed decline: one ephemeral agreement, no long-term keys. Throws
    // LinkCryptoError (badPublicKey) like deriveV2.
    static LinkSessionKeys deriveForLegacyDecline(Role role, const crypto::X25519PrivateKey& ourEphemeral,
                                                  ByteView peerEphemeralKey);
};

// The outcome of a version-2 key schedule for one end.
struct LinkHandshakeSecrets {
    LinkSessionKeys keys;
    Bytes ourConfirm;           // 32 bytes this end sends in its keyConfirm frame
    Bytes expectedPeerConfirm;  // 32 bytes the peer's keyConfirm frame must carry

    // Constant time in the contents; false at once for a different length.
    bool isPeerConfirm(ByteView candidate) const;

    bool operator==(const LinkHandshakeSecrets&) const = default;
};

}  // namespace orvane::link

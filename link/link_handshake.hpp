#pragma once
// One connection's side of the key agreement: turns the peer's hello into what
// the connection does next. Computes only; the caller sends the frames.

#include "link/link_cipher.hpp"
#include "link/link_crypto.hpp"
#include "link/link_frame.hpp"
#include "link/link_peer_identity.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/x25519.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace orvane::link {

struct LinkHandshake {
    // What a received hello means for the connection.
    struct HelloOutcome {
        // Version-2 keys are ready: install the cipher, send the reply hello (if
        // any) in clear and then the confirmation sealed under the cipher.
        struct Derived {
            LinkCipher cipher;
            LinkPeerIdentity peer;
            LinkFrame confirm;  // a keyConfirm frame carrying this end's confirmation value
            std::optional<Bytes> replyHello;
            bool operator==(const Derived&) const = default;
        };
        // A listener met a version-1 dialer: send the reply hello, then a decline
        // sealed under the decline cipher, and close.
        struct LegacyPeer {
            LinkCipher declineCipher;
            Bytes replyHello;  // a version-1 hello
            bool operator==(const LegacyPeer&) const = default;
        };
        // A dialer met a version-1 listener.
        struct OlderPhone {
            bool operator==(const OlderPhone&) const = default;
        };
        // The hello cannot be used.
        struct Malformed {
            bool operator==(const Malformed&) const = default;
        };

        enum class Kind { derived, legacyPeer, olderPhone, malformed };

        std::variant<Derived, LegacyPeer, OlderPhone, Malformed> value;

        Kind kind() const { return static_cast<Kind>(value.index()); }
        Derived* derived() { return std::get_if<Derived>(&value); }
        const Derived* derived() const { return std::get_if<Derived>(&value); }
        LegacyPeer* legacyPeer() { return std::get_if<LegacyPeer>(&value); }
        const LegacyPeer* legacyPeer() const { return std::get_if<LegacyPeer>(&value); }

        bool operator==(const HelloOutcome&) const = default;
    };

    LinkSessionKeys::Role role;
    LinkIdentity identity;
    crypto::X25519PrivateKey ephemeral;  // fresh for this connection
    std::optional<Bytes> sentHello;      // the hello this end sent or is about to send
    std::optional<LinkPeerIdentity> claimedPeer;  // key and name from the peer's latest hello
    std::optional<LinkHandshakeSecrets> secrets;  // set by a successful version-2 hello
    bool isPeerProven = false;  // set by the peer table once the peer's confirmation matched

    // A new random ephemeral key; nothing sent or received yet.
    LinkHandshake(LinkSessionKeys::Role role, LinkIdentity identity);

    bool hasReceivedHello() const { return claimedPeer.has_value(); }

    // Encodes this end's hello (its long-term and ephemeral public keys), stores
    // the bytes in sentHello, replacing any earlier ones, and returns them.
    Bytes makeHello(std::string_view name, std::uint8_t version = LinkHello::version);

    // Acts on the payload of a received handshake frame. The display name is
    // used only when a reply hello must be made. Never throws: every failure
    // to decode or derive is malformed.
    HelloOutcome receiveHello(ByteView bytes, std::string_view displayName);

    // The version-1 part of receiveHello, for a decoded hello of version 1.
    HelloOutcome receiveLegacyHello(const LinkHello& hello, std::string_view displayName);

    bool operator==(const LinkHandshake&) const = default;
};

}  // namespace orvane::link

#pragma once
// A peer as this end knows it (its long-term public key and announced name) and
// the short text people compare to tell keys apart.

#include "platform/bytes.hpp"

#include <string>

namespace orvane::link {

namespace LinkFingerprint {
// Four groups of four upper-case hex digits joined by "-" (19 characters): the
// first 8 bytes of the SHA-256 digest of the bytes, in digest order. Used for any
// byte string; in practice 32-byte public keys.
std::string shortOf(ByteView bytes);
}  // namespace LinkFingerprint

struct LinkPeerIdentity {
    Bytes publicKey;   // the peer's long-term X25519 public key, raw (32 bytes)
    std::string name;  // the display name from the peer's hello

    std::string fingerprint() const { return LinkFingerprint::shortOf(publicKey); }

    bool operator==(const LinkPeerIdentity&) const = default;
};

}  // namespace orvane::link

#include "link/link_crypto.hpp"

#include "platform/crypto/constant_time.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/sha256.hpp"

#include "link/link_frame.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace orvane::link {

namespace {

std::string messageFor(LinkCryptoError::Case errorCase, std::uint8_t kindByte) {
    using Case = LinkCryptoError::Case;
    switch (errorCase) {
        case Case::unknownInnerKind: return "sealed frame of unknown inner kind " + std::to_string(kindByte);
        case Case::malformedHandshake: return "malformed handshake";
        case Case::badPublicKey: return "bad public key";
        case Case::sealFailed: return "sealing a frame failed";
        case Case::openFailed: return "sealed frame failed to open";
        case Case::replayedFrame: return "replayed sealed frame";
    }
    return "link crypto error";
}

// The key schedules' HKDF labels. They are part of the wire protocol: both
// roles use exactly these bytes, with no terminator, and they never change.
constexpr std::string_view v2PhoneToMacLabel = "orvane-link-v2 phone->mac";
constexpr std::string_view v2MacToPhoneLabel = "orvane-link-v2 mac->phone";
constexpr std::string_view v2PhoneConfirmLabel = "orvane-link-v2 confirm phone";
constexpr std::string_view v2MacConfirmLabel = "orvane-link-v2 confirm mac";
constexpr std::string_view v1PhoneToMacLabel = "orvane-link-v1 phone->mac";
constexpr std::string_view v1MacToPhoneLabel = "orvane-link-v1 mac->phone";
constexpr std::string_view v1SaltLabel = "orvane-link-v1 salt";

ByteView bytesOfLabel(std::string_view label) {
    return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// Overwrites key material that has served its purpose; the volatile writes keep
// the compiler from dropping them as dead stores.
void wipe(std::span<std::uint8_t> bytes) {
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

// Runs one crypto-layer step; any failure of it is a key failure of the link.
template <class F>
auto keyOperation(F&& step) {
    try {
        return step();
    } catch (const crypto::CryptoError&) {
        throw LinkCryptoError::badPublicKey();
    }
}

crypto::X25519PublicKey peerKey(ByteView raw) {
    return keyOperation([&] { return crypto::X25519PublicKey::fromRaw(raw); });
}

crypto::SharedSecret agree(const crypto::X25519PrivateKey& ours, const crypto::X25519PublicKey& theirs) {
    return keyOperation([&] { return ours.sharedSecretFromKeyAgreement(theirs); });
}

// 32 bytes of HKDF-SHA256 output; extract and expand run for every output, as
// the schedule is defined (the pseudorandom key is the same each time).
Bytes expand32(ByteView inputKeyMaterial, ByteView salt, std::string_view label) {
    return keyOperation([&] { return crypto::hkdfSha256(inputKeyMaterial, salt, bytesOfLabel(label), 32); });
}

crypto::SymmetricKey symmetricKey(Bytes&& bytes) {
    auto key = keyOperation([&] { return crypto::SymmetricKey::fromBytes(bytes); });
    wipe(bytes);
    return key;
}

}  // namespace

LinkCryptoError::LinkCryptoError(Case errorCase) : LinkCryptoError(errorCase, 0) {}

LinkCryptoError::LinkCryptoError(Case errorCase, std::uint8_t kindByte)
    : std::runtime_error(messageFor(errorCase, kindByte)), case_(errorCase), innerKindByte_(kindByte) {}

LinkCryptoError LinkCryptoError::unknownInnerKind(std::uint8_t kindByte) {
    return LinkCryptoError(Case::unknownInnerKind, kindByte);
}

// --- identity -------------------------------------------------------------

LinkIdentity::LinkIdentity() : privateKey(crypto::X25519PrivateKey::generate()) {}

LinkIdentity::LinkIdentity(ByteView rawPrivateKey)
    : privateKey(keyOperation([&] { return crypto::X25519PrivateKey::fromRaw(rawPrivateKey); })) {}

Bytes LinkIdentity::rawPrivateKey() const {
    const auto& raw = privateKey.rawRepresentation();
    return Bytes(raw.begin(), raw.end());
}

Bytes LinkIdentity::publicKey() const {
    const auto& raw = privateKey.publicKey().rawRepresentation();
    return Bytes(raw.begin(), raw.end());
}

// --- hello ----------------------------------------------------------------

LinkPeerIdentity LinkHello::peer() const {
    return LinkPeerIdentity{Bytes(longTermKey.begin(), longTermKey.end()), name};
}

Bytes LinkHello::encoded() const {
    const std::size_t nameBytes = std::min(name.size(), maxNameBytes);
    Bytes out;
    out.reserve(headerSize + nameBytes);
    out.push_back(protocolVersion);
    out.insert(out.end(), longTermKey.begin(), longTermKey.end());
    out.insert(out.end(), ephemeralKey.begin(), ephemeralKey.end());
    out.push_back(static_cast<std::uint8_t>(nameBytes >> 8));
    out.push_back(static_cast<std::uint8_t>(nameBytes));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(nameBytes));
    return out;
}

std::optional<LinkHello> LinkHello::decode(ByteView bytes) {
    if (bytes.size() < headerSize) return std::nullopt;
    const std::uint8_t protocolVersion = bytes[0];
    if (protocolVersion != 1 && protocolVersion != 2) return std::nullopt;
    const std::size_t nameBytes = std::size_t{bytes[65]} << 8 | bytes[66];
    if (bytes.size() - headerSize < nameBytes) return std::nullopt;

    LinkHello hello;
    std::copy_n(bytes.begin() + 1, hello.longTermKey.size(), hello.longTermKey.begin());
    std::copy_n(bytes.begin() + 33, hello.ephemeralKey.size(), hello.ephemeralKey.begin());
    hello.name = decodeUtf8Lossy(bytes.subspan(headerSize, nameBytes));
    hello.protocolVersion = protocolVersion;
    return hello;
}

// --- key schedules --------------------------------------------------------

LinkHandshakeSecrets LinkSessionKeys::deriveV2(Role role, const crypto::X25519PrivateKey& ourStatic,
                                               const crypto::X25519PrivateKey& ourEphemeral, ByteView peerStaticKey,
                                               ByteView peerEphemeralKey, ByteView listenerHello,
                                               ByteView dialerHello) {
    const auto peerStatic = peerKey(peerStaticKey);
    const auto peerEphemeral = peerKey(peerEphemeralKey);

    // The three agreements go into the key material in one order whatever the
    // role: dialer ephemeral × listener ephemeral, dialer ephemeral × listener
    // long-term, dialer long-term × listener ephemeral. Each side reaches the
    // same products from its own half.
    const bool dialer = role == Role::dialer;
    std::array<crypto::SharedSecret, 3> shared = {
        agree(ourEphemeral, peerEphemeral),
        dialer ? agree(ourEphemeral, peerStatic) : agree(ourStatic, peerEphemeral),
        dialer ? agree(ourStatic, peerEphemeral) : agree(ourEphemeral, peerStatic),
    };
    std::array<std::uint8_t, 96> inputKeyMaterial;
    for (std::size_t i = 0; i < shared.size(); ++i) {
        std::copy(shared[i].begin(), shared[i].end(), inputKeyMaterial.begin() + 32 * i);
        wipe(shared[i]);
    }

    Bytes transcript;
    transcript.reserve(listenerHello.size() + dialerHello.size());
    transcript.insert(transcript.end(), listenerHello.begin(), listenerHello.end());
    transcript.insert(transcript.end(), dialerHello.begin(), dialerHello.end());
    const auto salt = keyOperation([&] { return crypto::sha256(transcript); });

    auto phoneToMac = symmetricKey(expand32(inputKeyMaterial, salt, v2PhoneToMacLabel));
    auto macToPhone = symmetricKey(expand32(inputKeyMaterial, salt, v2MacToPhoneLabel));
    Bytes phoneConfirm = expand32(inputKeyMaterial, salt, v2PhoneConfirmLabel);
    Bytes macConfirm = expand32(inputKeyMaterial, salt, v2MacConfirmLabel);
    wipe(inputKeyMaterial);

    if (dialer) {
        return LinkHandshakeSecrets{LinkSessionKeys{std::move(macToPhone), std::move(phoneToMac)},
                                    std::move(macConfirm), std::move(phoneConfirm)};
    }
    return LinkHandshakeSecrets{LinkSessionKeys{std::move(phoneToMac), std::move(macToPhone)},
                                std::move(phoneConfirm), std::move(macConfirm)};
}

LinkSessionKeys LinkSessionKeys::deriveForLegacyDecline(Role role, const crypto::X25519PrivateKey& ourEphemeral,
                                                        ByteView peerEphemeralKey) {
    const auto peerEphemeral = peerKey(peerEphemeralKey);
    auto shared = agree(ourEphemeral, peerEphemeral);
    const ByteView salt = bytesOfLabel(v1SaltLabel);
    auto phoneToMac = symmetricKey(expand32(shared, salt, v1PhoneToMacLabel));
    auto macToPhone = symmetricKey(expand32(shared, salt, v1MacToPhoneLabel));
    wipe(shared);
    if (role == Role::dialer) return LinkSessionKeys{std::move(macToPhone), std::move(phoneToMac)};
    return LinkSessionKeys{std::move(phoneToMac), std::move(macToPhone)};
}

bool LinkHandshakeSecrets::isPeerConfirm(ByteView candidate) const {
    return crypto::constantTimeEqual(candidate, expectedPeerConfirm);
}

}  // namespace orvane::link

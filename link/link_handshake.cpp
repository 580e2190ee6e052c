#include "link/link_handshake.hpp"

namespace orvane::link {

namespace {

LinkHello::Key rawKeyOf(const crypto::X25519PrivateKey& key) { return key.publicKey().rawRepresentation(); }

}  // namespace

LinkHandshake::LinkHandshake(LinkSessionKeys::Role role, LinkIdentity identity)
    : role(role), identity(std::move(identity)), ephemeral(crypto::X25519PrivateKey::generate()) {}

Bytes LinkHandshake::makeHello(std::string_view name, std::uint8_t version) {
    const LinkHello hello{rawKeyOf(identity.privateKey), rawKeyOf(ephemeral), std::string(name), version};
    sentHello = hello.encoded();
    return *sentHello;
}

LinkHandshake::HelloOutcome LinkHandshake::receiveHello(ByteView bytes, std::string_view displayName) {
    const auto hello = LinkHello::decode(bytes);
    if (!hello) return {HelloOutcome::Malformed{}};
    // Recorded for every decoded hello, so that the caller knows whom it refuses.
    claimedPeer = hello->peer();
    if (hello->isLegacy()) return receiveLegacyHello(*hello, displayName);

    const Bytes received(bytes.begin(), bytes.end());
    std::optional<Bytes> replyHello;
    Bytes listenerHello;
    Bytes dialerHello;
    if (role == LinkSessionKeys::Role::dialer) {
        // A dialer always speaks first; a hello before its own cannot be answered.
        if (!sentHello) return {HelloOutcome::Malformed{}};
        listenerHello = received;
        dialerHello = *sentHello;
    } else {
        if (!sentHello) replyHello = makeHello(displayName, LinkHello::version);
        listenerHello = *sentHello;
        dialerHello = received;
    }

    try {
        secrets = LinkSessionKeys::deriveV2(role, identity.privateKey, ephemeral, hello->longTermKey,
                                            hello->ephemeralKey, listenerHello, dialerHello);
    } catch (const LinkCryptoError&) {
        return {HelloOutcome::Malformed{}};
    }
    return {HelloOutcome::Derived{
        LinkCipher(secrets->keys),
        hello->peer(),
        LinkFrame(LinkFrame::Kind::keyConfirm, secrets->ourConfirm),
        std::move(replyHello),
    }};
}

LinkHandshake::HelloOutcome LinkHandshake::receiveLegacyHello(const LinkHello& hello, std::string_view displayName) {
    // A version-1 listener cannot speak this dialer's protocol at all.
    if (role == LinkSessionKeys::Role::dialer) return {HelloOutcome::OlderPhone{}};

    Bytes replyHello = makeHello(displayName, 1);
    try {
        auto keys = LinkSessionKeys::deriveForLegacyDecline(LinkSessionKeys::Role::listener, ephemeral,
                                                            hello.ephemeralKey);
        return {HelloOutcome::LegacyPeer{LinkCipher(std::move(keys)), std::move(replyHello)}};
    } catch (const LinkCryptoError&) {
        return {HelloOutcome::Malformed{}};
    }
}

}  // namespace orvane::link

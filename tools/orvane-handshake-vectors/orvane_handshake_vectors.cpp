// Writes the key-agreement test vectors of the link protocol as JSON to stdout:
// a complete version-2 handshake between a dialer and a listener with fixed
// long-term and ephemeral keys, the first two sealed frames each way, and the
// version-1 decline keys. The result is checked in as
// tests/data/link-handshake-v2.json; regenerate with
//   orvane-handshake-vectors > tests/data/link-handshake-v2.json
// Every value is a pure function of the fixed inputs below.

#include "link/link_cipher.hpp"
#include "link/link_crypto.hpp"
#include "link/link_frame.hpp"
#include "link/link_handshake.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/sha256.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

using namespace orvane;
using namespace orvane::link;
using Role = LinkSessionKeys::Role;
using Kind = LinkFrame::Kind;
using Json = nlohmann::ordered_json;

namespace {

// The long-term keys are the two private keys of RFC 7748 section 6.1 (Alice
// dials, Bob listens), so their public halves can be checked against the RFC.
constexpr const char* dialerStaticHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* listenerStaticHex = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
// The ephemeral keys are counting bytes: 00 01 … 1f and 20 21 … 3f.
constexpr const char* dialerEphemeralHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* listenerEphemeralHex = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
// The version-1 decline runs over its own pair: 40 … 5f (listener), 60 … 7f (dialer).
constexpr const char* v1ListenerEphemeralHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
constexpr const char* v1DialerEphemeralHex = "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f";

// The listener's name is not ASCII, so the vectors pin the UTF-8 encoding.
constexpr const char* dialerName = "Studio Mac";
constexpr const char* listenerName = "Ana\xE2\x80\x99s Phone";

Bytes hex(const char* text) { return *fromHex(text); }
crypto::X25519PrivateKey privateKey(const char* text) { return crypto::X25519PrivateKey::fromRaw(hex(text)); }

const LinkHandshake::HelloOutcome::Derived& derived(const LinkHandshake::HelloOutcome& outcome, const char* who) {
    if (const auto* d = outcome.derived()) return *d;
    throw std::runtime_error(std::string(who) + " did not derive keys");
}

Json sealedEntry(const char* direction, LinkCipher& cipher, const LinkFrame& inner) {
    const std::uint64_t counter = cipher.sendCounter();
    const Bytes sealed = cipher.seal(inner);
    return Json{{"direction", direction},
                {"counter", counter},
                {"inner_kind", rawValue(inner.kind)},
                {"inner_payload", toHex(inner.payload)},
                {"sealed_payload", toHex(sealed)}};
}

Json vectors() {
    LinkHandshake dialer(Role::dialer, LinkIdentity(hex(dialerStaticHex)));
    dialer.ephemeral = privateKey(dialerEphemeralHex);
    LinkHandshake listener(Role::listener, LinkIdentity(hex(listenerStaticHex)));
    listener.ephemeral = privateKey(listenerEphemeralHex);

    // The version-2 flow: the dialer speaks first, the listener answers with its
    // own hello, and each side derives from the same two hellos.
    const Bytes dialerHello = dialer.makeHello(dialerName);
    const auto listenerOutcome = listener.receiveHello(dialerHello, listenerName);
    const auto& atListener = derived(listenerOutcome, "listener");
    if (!atListener.replyHello) throw std::runtime_error("listener made no reply hello");
    const Bytes listenerHello = *atListener.replyHello;
    const auto dialerOutcome = dialer.receiveHello(listenerHello, dialerName);
    const auto& atDialer = derived(dialerOutcome, "dialer");

    Bytes transcript = listenerHello;
    transcript.insert(transcript.end(), dialerHello.begin(), dialerHello.end());
    const auto salt = crypto::sha256(transcript);

    const auto& listenerSecrets = *listener.secrets;
    const auto& dialerSecrets = *dialer.secrets;

    // The first two sealed frames each way: the key confirmation, then one
    // ordinary frame (the Mac's name, and the phone's empty control notice).
    LinkCipher macCipher = atDialer.cipher;
    LinkCipher phoneCipher = atListener.cipher;
    Json sealed = Json::array();
    sealed.push_back(sealedEntry("mac_to_phone", macCipher, atDialer.confirm));
    sealed.push_back(sealedEntry("mac_to_phone", macCipher, LinkFrame(Kind::hello, std::string_view(dialerName))));
    sealed.push_back(sealedEntry("phone_to_mac", phoneCipher, atListener.confirm));
    sealed.push_back(sealedEntry("phone_to_mac", phoneCipher, LinkFrame(Kind::controlCapable, Bytes{})));

    const auto v1ListenerEphemeral = privateKey(v1ListenerEphemeralHex);
    const auto v1DialerEphemeral = privateKey(v1DialerEphemeralHex);
    const auto v1Listener = LinkSessionKeys::deriveForLegacyDecline(
        Role::listener, v1ListenerEphemeral, v1DialerEphemeral.publicKey().rawRepresentation());

    return Json{
        {"dialer_static", dialerStaticHex},
        {"dialer_ephemeral", dialerEphemeralHex},
        {"listener_static", listenerStaticHex},
        {"listener_ephemeral", listenerEphemeralHex},
        {"dialer_name", dialerName},
        {"listener_name", listenerName},
        {"dialer_hello", toHex(dialerHello)},
        {"listener_hello", toHex(listenerHello)},
        {"salt", toHex(salt)},
        {"key_phone_to_mac", toHex(listenerSecrets.keys.send.bytes())},
        {"key_mac_to_phone", toHex(dialerSecrets.keys.send.bytes())},
        {"confirm_phone", toHex(listenerSecrets.ourConfirm)},
        {"confirm_mac", toHex(dialerSecrets.ourConfirm)},
        {"sealed", sealed},
        {"v1_decline",
         Json{{"listener_ephemeral", v1ListenerEphemeralHex},
              {"dialer_ephemeral", v1DialerEphemeralHex},
              {"key_phone_to_mac", toHex(v1Listener.send.bytes())},
              {"key_mac_to_phone", toHex(v1Listener.receive.bytes())}}},
    };
}

}  // namespace

int main() {
    try {
        std::cout << vectors().dump(2) << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-handshake-vectors: %s\n", e.what());
        return 1;
    }
}

// Feeds arbitrary bytes to the hello reader, and as a received hello to a
// dialer and a listener: decoding never fails in any other way than absent,
// what decodes is well formed and survives being sent again, and the handshake
// turns every input into an outcome without throwing.
#include "link/link_crypto.hpp"
#include "link/link_frame.hpp"
#include "link/link_handshake.hpp"

#include <cstddef>
#include <cstdint>

namespace {

using namespace orvane;
using namespace orvane::link;

const LinkHandshake& dialerAfterItsHello() {
    static const LinkHandshake handshake = [] {
        LinkHandshake h(LinkSessionKeys::Role::dialer, LinkIdentity());
        h.makeHello("Fuzz Mac");
        return h;
    }();
    return handshake;
}

const LinkHandshake& freshListener() {
    static const LinkHandshake handshake(LinkSessionKeys::Role::listener, LinkIdentity());
    return handshake;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const auto hello = LinkHello::decode(bytes);
    if (hello) {
        if (size < LinkHello::headerSize || (bytes[0] != 1 && bytes[0] != 2)) __builtin_trap();
        if (hello->protocolVersion != bytes[0]) __builtin_trap();
        const auto& name = hello->name;
        if (!isValidUtf8(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))) __builtin_trap();
        if (name.size() <= LinkHello::maxNameBytes && LinkHello::decode(hello->encoded()) != hello) __builtin_trap();
    }

    for (const LinkHandshake* start : {&dialerAfterItsHello(), &freshListener()}) {
        LinkHandshake handshake = *start;
        const auto outcome = handshake.receiveHello(bytes, "Fuzz");
        using Kind = LinkHandshake::HelloOutcome::Kind;
        if (!hello && (outcome.kind() != Kind::malformed || handshake.claimedPeer)) __builtin_trap();
        if (hello && handshake.claimedPeer != hello->peer()) __builtin_trap();
        if (handshake.secrets.has_value() != (outcome.kind() == Kind::derived)) __builtin_trap();
    }
    return 0;
}

// Feeds arbitrary bytes to the camera bus packet decoder, as the server and the
// clients receive them, with the first byte choosing what the socket reported
// (descriptor count, MSG_CTRUNC, MSG_TRUNC). A decoded packet must encode back to
// itself, and the property values a client reads out of replies and notifications go
// through their own decoders.
#include "platform/cmio/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::platform::cmio;
    if (size == 0) return 0;
    protocol::ReceiveInfo info;
    info.fdsReceived = data[0] & 3;
    info.controlTruncated = (data[0] & 4) != 0;
    info.dataTruncated = (data[0] & 8) != 0;
    orvane::ByteView bytes(data + 1, size - 1);

    auto decoded = protocol::decode(bytes, info);
    auto* packet = std::get_if<protocol::Packet>(&decoded);
    if (!packet) return 0;

    auto again = protocol::decode(protocol::encode(*packet), {protocol::fdCountOf(protocol::messageType(packet->message))});
    auto* same = std::get_if<protocol::Packet>(&again);
    if (!same || !(*same == *packet)) std::abort();

    auto values = [](orvane::ByteView v) {
        (void)wire::decodeU32(v);
        (void)wire::decodeI32(v);
        (void)wire::decodeU32Array(v);
        (void)wire::decodeTime(v);
        (void)wire::decodeString(v);
        if (auto formats = wire::decodeFormats(v); formats && wire::encodeFormats(*formats) != orvane::Bytes(v.begin(), v.end()))
            std::abort();
    };
    if (auto* reply = std::get_if<protocol::Reply>(&packet->message)) values(reply->data);
    if (auto* changed = std::get_if<protocol::PropsChanged>(&packet->message))
        for (const auto& v : changed->values) values(v.data);
    if (auto* set = std::get_if<protocol::SetProp>(&packet->message)) values(set->data);
    return 0;
}

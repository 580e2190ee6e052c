#include "platform/cmio/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane::platform::cmio::protocol {
namespace {

// A packet from a header's fields and a raw body.
Bytes packet(std::uint16_t type, ByteView body, std::uint16_t fdCount = 0, std::uint32_t requestId = 5) {
    Bytes out(headerSize);
    auto put = [&](std::size_t at, auto v) { std::memcpy(out.data() + at, &v, sizeof v); };
    put(0, std::uint32_t(headerSize + body.size()));
    put(4, std::uint16_t(1));
    put(6, type);
    put(8, requestId);
    put(12, fdCount);
    out.resize(headerSize + body.size());
    if (!body.empty()) std::memcpy(out.data() + headerSize, body.data(), body.size());
    return out;
}

Bytes helloBody(std::uint32_t role, const std::string& name) {
    Bytes b;
    auto put = [&](auto v) {
        auto at = b.size();
        b.resize(at + sizeof v);
        std::memcpy(b.data() + at, &v, sizeof v);
    };
    put(std::uint16_t(1));
    put(std::uint16_t(1));
    put(role);
    put(std::uint32_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

TEST(BusPacket, HeaderAndBodyBytes) {
    EXPECT_EQ(encode(7, Hello{1, 1, PeerRole::feeder, "ab"}),
              (Bytes{0x1e, 0, 0, 0, 1, 0, 1, 0, 7, 0, 0, 0, 0, 0, 0, 0,  // length 30, v1, HELLO, id 7, no fd
                     1, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}));
    auto announce = encode(0, BufAnnounce{3, {2, 1, 64, 0x42475241, 0, 64}});
    ASSERT_EQ(announce.size(), headerSize + 36);
    EXPECT_EQ(Bytes(announce.begin() + 6, announce.begin() + 16), (Bytes{10, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Bytes(announce.begin() + 32, announce.begin() + 36), (Bytes{0x41, 0x52, 0x47, 0x42}));  // 'BGRA'
}

TEST(BusPacket, EveryMessageSurvivesTheWireAndALongerBodyIsAccepted) {
    auto t = [](std::int64_t v, std::int32_t s) { return cm::MediaTime::make(v, s); };
    std::vector<Message> messages = {
        Hello{1, 3, PeerRole::cameraClient, "orvane-camera-view"},
        HelloOk{1, 0x1122334455667788},
        GetSize{{1, {selector::devices, scopeGlobal, 0}}},
        GetProp{{42, {selector::name, scopeGlobal, 0}}, 1024},
        SetProp{{43, {selector::activeFormatIndex, scopeGlobal, 0}}, {3, 0, 0, 0}},
        CopyQueue{43},
        Start{42, 43},
        Stop{42, 43},
        Reply{status::refused, "unsupported format index 54", {1, 2, 3}},
        BufAnnounce{63, {1920, 1080, 7680, 0x42475241, 4096, 7680 * 1080}},
        BufForget{5},
        BufRelease{5, 2},
        Enqueue{9, 5, 1234567890123, 1, t(45, 30), t(1, 30)},
        Dequeued{9, 77},
        EnqueueRejected{9, 78, status::full},
        ScheduledOutputChanged{43, 8, 999999999999},
        Sample{44, 2, 0, 123456789, t(7, 600), t(20, 600), std::uint64_t(12)},
        Sample{44, 2, 0, 1, cm::MediaTime::invalid(), t(1, 60), std::nullopt},
        PropsChanged{44, {{selector::activeFormatIndex, {3, 0, 0, 0}}, {selector::frameDuration, Bytes(12, 1)}}},
        ErrorMessage{17, status::protocolError, "short body for GET_PROP"},
    };
    for (const auto& m : messages) {
        auto type = messageType(m);
        auto bytes = encode(99, m);
        ReceiveInfo info{fdCountOf(type), false, false};
        auto decoded = decode(bytes, info);
        ASSERT_TRUE(std::holds_alternative<Packet>(decoded)) << messageTypeName(type);
        EXPECT_EQ(std::get<Packet>(decoded), (Packet{99, m})) << messageTypeName(type);

        // Fields may be appended by a later version: readers take what they know.
        bytes.insert(bytes.end(), {0xEE, 0xEE, 0xEE});
        std::uint32_t length = std::uint32_t(bytes.size());
        std::memcpy(bytes.data(), &length, 4);
        decoded = decode(bytes, info);
        ASSERT_TRUE(std::holds_alternative<Packet>(decoded)) << messageTypeName(type);
        EXPECT_EQ(std::get<Packet>(decoded).message, m) << messageTypeName(type);
    }
    EXPECT_EQ(messageTypeName(MessageType::enqueueRejected), "ENQUEUE_REJECTED");
    EXPECT_EQ(messageType(ErrorMessage{}), MessageType::error);
}

TEST(BusPacket, MalformedPacketsAreRefusedWithTheirFault) {
    auto getSize = encode(5, GetSize{{1, {selector::devices, scopeGlobal, 0}}});
    auto getProp = encode(5, GetProp{{1, {selector::devices, scopeGlobal, 0}}, 64});
    auto announce = encode(5, BufAnnounce{0, {4, 4, 64, 0x42475241, 0, 256}});
    auto patched = [](Bytes b, std::size_t at, std::vector<std::uint8_t> with) {
        std::copy(with.begin(), with.end(), b.begin() + at);
        return b;
    };
    auto shortened = [](Bytes b, std::size_t by) {
        b.resize(b.size() - by);
        std::uint32_t length = std::uint32_t(b.size());
        std::memcpy(b.data(), &length, 4);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        ReceiveInfo info;
        bool fatal;
        Status status;
        const char* text;
    };
    const Case cases[] = {
        {"shorter than a header", Bytes(getSize.begin(), getSize.begin() + 10), {}, true, status::protocolError,
         "packet of 10 bytes is shorter than its header"},
        {"length field is not the size", patched(getSize, 0, {40}), {}, true, status::protocolError,
         "length field 40 does not match the packet size 32"},
        {"unknown version", patched(getSize, 4, {2}), {}, true, status::protocolError, "unknown protocol version 2"},
        {"reserved field set", patched(getSize, 14, {1}), {}, true, status::protocolError,
         "reserved header field is not zero"},
        {"announced fd missing", announce, {0, false, false}, true, status::protocolError,
         "header announces 1 descriptors, 0 arrived"},
        {"fd on a message that takes none", patched(getSize, 12, {1}), {1, false, false}, true, status::protocolError,
         "descriptors on GET_SIZE, which takes none"},
        {"BUF_ANNOUNCE without its fd", patched(announce, 12, {0}), {0, false, false}, true, status::protocolError,
         "BUF_ANNOUNCE needs exactly 1 descriptor, got 0"},
        {"control data cut (MSG_CTRUNC)", getSize, {0, true, false}, true, status::protocolError,
         "control data truncated (too many descriptors)"},
        {"larger than 64 KiB", getSize, {0, false, true}, true, status::protocolError, "packet larger than 65536 bytes"},
        {"short body", shortened(getProp, 2), {}, true, status::protocolError, "short body for GET_PROP"},
        {"string over 1024 bytes", packet(1, helloBody(1, std::string(1025, 'x'))), {}, true, status::protocolError,
         "string longer than 1024 bytes"},
        {"string not UTF-8", packet(1, helloBody(1, "\xC3(")), {}, true, status::protocolError, "string is not UTF-8"},
        {"unknown peer role", packet(1, helloBody(9, "x")), {}, true, status::protocolError, "unknown peer role 9"},
        {"unknown type", packet(99, Bytes{}), {}, false, status::refused, "unknown message type 99"},
        {"type zero", packet(0, Bytes{}), {}, false, status::refused, "unknown message type 0"},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.bytes, c.info);
        ASSERT_TRUE(std::holds_alternative<DecodeFailure>(decoded)) << c.name;
        const auto& f = std::get<DecodeFailure>(decoded);
        EXPECT_EQ(f.fatal, c.fatal) << c.name;
        EXPECT_EQ(f.status, c.status) << c.name;
        EXPECT_EQ(f.text, c.text) << c.name;
    }
    // A 1024-byte string is still fine.
    EXPECT_TRUE(std::holds_alternative<Packet>(decode(packet(1, helloBody(1, std::string(1024, 'x'))), {})));
}

TEST(BusPacket, StatusNames) {
    EXPECT_EQ(statusName(status::badObject), "'obj!'");
    EXPECT_EQ(static_cast<std::uint32_t>(status::badObject), 0x6F626A21u);
    EXPECT_EQ(statusName(status::timeout), "'time'");
    EXPECT_EQ(statusName(-12772), "-12772");
    EXPECT_EQ(statusName(0), "0");
}

TEST(BusPropertyValues, WireFormsAndWrongSizes) {
    std::vector<StreamFormat> formats(2);
    formats[0].formatDescription = *cm::VideoFormatDescription::make(0x42475241, 1280, 720);
    formats[0].minFrameDuration = formats[0].maxFrameDuration = cm::MediaTime::make(1, 30);
    formats[1].formatDescription = *cm::VideoFormatDescription::make(0x42475241, 720, 1280);
    formats[1].minFrameDuration = formats[1].maxFrameDuration = cm::MediaTime::make(1, 60);
    auto bytes = wire::encodeFormats(formats);
    EXPECT_EQ(bytes.size(), 4u + 2 * 36);
    EXPECT_EQ(wire::decodeFormats(bytes), formats);
    bytes.pop_back();
    EXPECT_EQ(wire::decodeFormats(bytes), std::nullopt);
    EXPECT_EQ(wire::decodeFormats(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt);  // a count the bytes do not hold

    EXPECT_EQ(wire::decodeU32Array(wire::encodeU32Array({7, 8, 9})), (std::vector<std::uint32_t>{7, 8, 9}));
    EXPECT_EQ(wire::decodeU32Array(Bytes(5, 0)), std::nullopt);
    EXPECT_EQ(wire::decodeI32(wire::encodeI32(-1)), -1);
    EXPECT_EQ(wire::decodeI32(Bytes(3, 0)), std::nullopt);
    EXPECT_EQ(wire::decodeTime(wire::encodeTime(cm::MediaTime::make(1, 60))), cm::MediaTime::make(1, 60));
    EXPECT_EQ(wire::decodeTime(wire::encodeTime(cm::MediaTime::invalid())), cm::MediaTime::invalid());
    EXPECT_EQ(wire::decodeString(bytesOf("Orvane")), "Orvane");
    EXPECT_EQ(wire::decodeString(Bytes{0xED, 0xA0, 0x80}), std::nullopt);
}

// The device-level interface reads stream directions inverted: the writer finds the
// sink stream as the first one whose direction reads 0.
TEST(BusPropertyValues, DirectionPropertyIsInverted) {
    struct Case { StreamDirection direction; std::uint32_t reads; };
    for (auto [direction, reads] : {Case{StreamDirection::sink, 0}, Case{StreamDirection::source, 1}})
        EXPECT_EQ(directionPropertyValue(direction), reads);
}

}  // namespace
}  // namespace orvane::platform::cmio::protocol

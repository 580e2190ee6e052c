#include "link/link_frame.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using Kind = LinkFrame::Kind;

Bytes header(std::uint32_t length) {
    return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(LinkFrameKind, RawValuesCoverOneToSeventeen) {
    EXPECT_EQ(linkFrameKind(0), std::nullopt);
    EXPECT_EQ(linkFrameKind(18), std::nullopt);
    EXPECT_EQ(linkFrameKind(255), std::nullopt);
    EXPECT_EQ(linkFrameKind(1), Kind::hello);
    EXPECT_EQ(linkFrameKind(8), Kind::sealed);
    EXPECT_EQ(linkFrameKind(17), Kind::keyConfirm);
    EXPECT_EQ(kindName(Kind::watchPreviewJPEG), "watchPreviewJPEG");
    EXPECT_EQ(kindName(Kind::keyConfirm), "keyConfirm");
}

TEST(LinkFrame, TextForms) {
    EXPECT_EQ(LinkFrame(Kind::hello, Bytes{0xFF}).text(), std::nullopt);
    LinkFrame empty(Kind::hello, std::string_view{});
    EXPECT_TRUE(empty.payload.empty());
    EXPECT_EQ(empty.text(), std::string{});
    EXPECT_EQ(LinkFrame(Kind::ping, std::string_view("pong from Mac")).text(), "pong from Mac");
    EXPECT_EQ(LinkFrame(Kind::ping, bytesOf("\xC3\xA9t\xC3\xA9")).text(), "\xC3\xA9t\xC3\xA9");
    // Truncated, overlong and surrogate sequences are not UTF-8.
    for (const Bytes& bad : {Bytes{0xC3}, Bytes{0xC0, 0x80}, Bytes{0xED, 0xA0, 0x80}, Bytes{0xF4, 0x90, 0x80, 0x80}}) {
        EXPECT_EQ(LinkFrame(Kind::ping, bad).text(), std::nullopt);
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSubpartOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case { Bytes in; std::string out; };
    for (const auto& [in, out] : std::vector<Case>{
             {bytesOf("plain"), "plain"},
             {Bytes{0xFF}, r},
             {Bytes{'a', 0xE2, 0x82}, "a" + r},                       // cut inside a character
             {Bytes{0xC0, 0x80}, r + r},                              // overlong
             {Bytes{0xED, 0xA0, 0x80}, r + r + r},                    // surrogate
             {Bytes{0xF0, 0x9F, 0x98, 0x80, 'x'}, "\xF0\x9F\x98\x80x"},
         }) {
        EXPECT_EQ(decodeUtf8Lossy(in), out);
    }
}

TEST(FrameCodec, EncodesEmptyAndNonEmptyPayloads) {
    EXPECT_EQ(FrameCodec::encode(LinkFrame(Kind::controlCapable, Bytes{})), (Bytes{0, 0, 0, 1, 11}));
    EXPECT_EQ(FrameCodec::encode(LinkFrame(Kind::ping, std::string_view("hi"))), (Bytes{0, 0, 0, 3, 2, 'h', 'i'}));
    EXPECT_EQ(FrameCodec::decodeSingle(Bytes{0, 0, 0, 1, 11}), LinkFrame(Kind::controlCapable, Bytes{}));
}

// The body length is big-endian in all four bytes: each size puts a different
// value in every byte it uses, so swapping or dropping any byte shows.
TEST(FrameCodec, TheLengthHeaderIsBigEndianInEveryByte) {
    struct Row {
        std::size_t payloadSize;
        Bytes header;  // length (payload + kind byte), then the kind
    };
    for (const auto& row : std::vector<Row>{
             {254, {0x00, 0x00, 0x00, 0xFF, 5}},
             {255, {0x00, 0x00, 0x01, 0x00, 5}},
             {0x0202, {0x00, 0x00, 0x02, 0x03, 5}},
             {0x030201, {0x00, 0x03, 0x02, 0x02, 5}},
             {0x01020303, {0x01, 0x02, 0x03, 0x04, 5}},
         }) {
        SCOPED_TRACE(row.payloadSize);
        const LinkFrame frame(Kind::videoFrame, Bytes(row.payloadSize, 0xAB));
        const Bytes wire = FrameCodec::encode(frame);
        ASSERT_EQ(wire.size(), row.payloadSize + 5);
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), row.header);
    }
}

TEST(FrameCodec, DecodeSingle) {
    auto a = FrameCodec::encode(LinkFrame(Kind::ping, std::string_view("a")));
    auto b = FrameCodec::encode(LinkFrame(Kind::pong, std::string_view("b")));
    EXPECT_EQ(FrameCodec::decodeSingle(concat({a, b})), LinkFrame(Kind::ping, std::string_view("a")));
    EXPECT_EQ(FrameCodec::decodeSingle(Bytes{0, 0, 0, 1, 200}), std::nullopt);
    EXPECT_EQ(FrameCodec::decodeSingle(Bytes(a.begin(), a.end() - 1)), std::nullopt);
    EXPECT_EQ(FrameCodec::decodeSingle(header(0)), std::nullopt);
}

TEST(FrameDecoder, OneBytePerPushGivesTheFrameAtTheLastByte) {
    auto wire = FrameCodec::encode(LinkFrame(Kind::videoFrame, Bytes{1, 2, 3, 4}));
    FrameDecoder decoder;
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        EXPECT_EQ(decoder.push(ByteView(&wire[i], 1)), FrameDecoder::Output{});
    }
    auto out = decoder.push(ByteView(&wire.back(), 1));
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0], LinkFrame(Kind::videoFrame, Bytes{1, 2, 3, 4}));
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

// The receive loop's way: a header piece, then a chunk that is exactly the
// payload, which becomes the frame's payload as it is.
TEST(FrameDecoder, AskedForPiecesAndTakesAnExactPayloadChunkWithoutCopying) {
    const Bytes payload(70'000, 0x5A);
    const auto wire = FrameCodec::encode(LinkFrame(Kind::sealed, payload));
    FrameDecoder decoder;
    EXPECT_EQ(decoder.wantedBytes(), 5u);
    EXPECT_FALSE(decoder.isCuttingPayload());
    EXPECT_EQ(decoder.push(Bytes(wire.begin(), wire.begin() + 3)), FrameDecoder::Output{});
    EXPECT_EQ(decoder.wantedBytes(), 2u);
    EXPECT_EQ(decoder.push(Bytes(wire.begin() + 3, wire.begin() + 5)), FrameDecoder::Output{});
    EXPECT_TRUE(decoder.isCuttingPayload());
    EXPECT_EQ(decoder.wantedBytes(), payload.size());

    Bytes chunk(wire.begin() + 5, wire.end());
    const auto* where = chunk.data();
    auto out = decoder.push(std::move(chunk));
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0], LinkFrame(Kind::sealed, payload));
    EXPECT_EQ(out.frames[0].payload.data(), where);
    EXPECT_EQ(decoder.wantedBytes(), 5u);
    EXPECT_EQ(decoder.bufferedBytes(), 0u);

    // Split differently, the same frames come out, copied.
    for (const std::size_t cut : {std::size_t{6}, std::size_t{4000}, wire.size() - 1}) {
        FrameDecoder split;
        EXPECT_TRUE(split.push(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut))).frames.empty());
        EXPECT_EQ(split.wantedBytes(), wire.size() - cut);
        out = split.push(concat({Bytes(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end()), wire}));
        ASSERT_EQ(out.frames.size(), 2u);
        EXPECT_EQ(out.frames[1], LinkFrame(Kind::sealed, payload));
    }
}

TEST(FrameDecoder, PartialThirdFrameWaitsForItsRest) {
    auto a = FrameCodec::encode(LinkFrame(Kind::ping, std::string_view("1")));
    auto b = FrameCodec::encode(LinkFrame(Kind::ping, std::string_view("2")));
    auto c = FrameCodec::encode(LinkFrame(Kind::ping, std::string_view("3")));
    FrameDecoder decoder;
    auto out = decoder.push(concat({a, b, Bytes(c.begin(), c.begin() + 3)}));
    EXPECT_EQ(out.frames.size(), 2u);
    out = decoder.push(Bytes(c.begin() + 3, c.end()));
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0].text(), "3");
}

TEST(FrameDecoder, BodyLengthLimits) {
    struct Case { std::uint32_t length; bool throws; };
    for (auto [length, throws] : {Case{67'108'864, false}, Case{67'108'865, true}, Case{0, true}, Case{0xFFFFFFFF, true}}) {
        FrameDecoder decoder;
        if (throws) {
            try {
                decoder.push(header(length));
                ADD_FAILURE() << "no error for " << length;
            } catch (const FrameDecodingError& e) {
                EXPECT_EQ(e.length(), std::int64_t{length});
            }
        } else {
            EXPECT_EQ(decoder.push(header(length)), FrameDecoder::Output{});  // waits for the body
        }
    }
}

TEST(FrameDecoder, OversizedHeaderAfterGoodFramesFailsTheWholePushAndEveryLaterOne) {
    auto a = FrameCodec::encode(LinkFrame(Kind::ping, std::string_view("1")));
    FrameDecoder decoder;
    EXPECT_THROW(decoder.push(concat({a, a, header(67'108'865)})), FrameDecodingError);
    EXPECT_THROW(decoder.push(a), FrameDecodingError);
}

TEST(FrameDecoder, UnknownKindsAreSkippedAndReportedOnce) {
    auto good = FrameCodec::encode(LinkFrame(Kind::ping, std::string_view("ok")));
    Bytes k200{0, 0, 0, 2, 200, 9};
    Bytes k0{0, 0, 0, 1, 0};
    FrameDecoder decoder;
    auto out = decoder.push(concat({good, k200, k200, k0, good}));
    EXPECT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.newUnknownKinds, (std::vector<std::uint8_t>{200, 0}));
    out = decoder.push(concat({k200, good}));
    EXPECT_EQ(out.frames.size(), 1u);
    EXPECT_TRUE(out.newUnknownKinds.empty());
}

}  // namespace
}  // namespace orvane::link

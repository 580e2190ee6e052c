#pragma once
// One message of the link protocol and the length-prefixed wire form that
// carries frames back to back on a TCP connection.

#include "platform/bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::link {

struct LinkFrame {
    enum class Kind : std::uint8_t {
        hello = 1,
        ping,
        pong,
        videoFormat,
        videoFrame,
        streamConfig,
        handshake,
        sealed,
        orientation,
        orientationSubscribe,
        controlCapable,
        controlSubscribe,
        controlCommand,
        controlState,
        watchPreviewJPEG,
        pairingDeclined,
        keyConfirm,
    };

    Kind kind;
    Bytes payload;

    LinkFrame(Kind kind, Bytes payload) : kind(kind), payload(std::move(payload)) {}
    // The payload is the UTF-8 text, no terminator, no length prefix.
    LinkFrame(Kind kind, std::string_view text) : kind(kind), payload(text.begin(), text.end()) {}

    // The payload as UTF-8; absent when it is not valid UTF-8.
    std::optional<std::string> text() const;

    bool operator==(const LinkFrame&) const = default;
};

// The kind for the bytes 1 to 17; absent otherwise.
std::optional<LinkFrame::Kind> linkFrameKind(std::uint8_t rawValue);
inline std::uint8_t rawValue(LinkFrame::Kind kind) { return static_cast<std::uint8_t>(kind); }
// The case name exactly, as log lines write it.
std::string_view kindName(LinkFrame::Kind kind);

bool isValidUtf8(ByteView bytes);
// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD (one
// replacement per maximal subpart); never fails.
std::string decodeUtf8Lossy(ByteView bytes);

class FrameDecodingError : public std::runtime_error {
public:
    enum class Case { bodyTooLarge };
    explicit FrameDecodingError(std::int64_t length);
    Case errorCase() const { return Case::bodyTooLarge; }
    std::int64_t length() const { return length_; }
    bool operator==(const FrameDecodingError& other) const { return length_ == other.length_; }

private:
    std::int64_t length_;
};

namespace FrameCodec {
// The largest body (kind byte + payload) a decoder accepts: 64 MiB.
inline constexpr std::uint32_t maxBodyLength = 67'108'864;

// 4-byte big-endian body length, kind byte, payload. Not checked against maxBodyLength.
Bytes encode(const LinkFrame& frame);
// The first five bytes of encode() for a frame of this kind and payload size.
std::array<std::uint8_t, 5> header(LinkFrame::Kind kind, std::size_t payloadSize);
// The first complete frame of the bytes, or absent.
std::optional<LinkFrame> decodeSingle(ByteView bytes);
}  // namespace FrameCodec

// Cuts frames out of a byte stream that arrives in arbitrary chunks. Each frame's
// payload is copied once, from the chunks into a buffer of its own, or not at all
// when a chunk handed over by value is exactly the rest of a payload.
class FrameDecoder {
public:
    struct Output {
        std::vector<LinkFrame> frames;
        std::vector<std::uint8_t> newUnknownKinds;
        bool operator==(const Output&) const = default;
    };

    // Appends a chunk and returns every frame now complete. Throws FrameDecodingError
    // for a body length of 0 or above maxBodyLength; the bad header stays buffered, so
    // every later push throws again.
    Output push(ByteView chunk);
    // The same; when the chunk is exactly the rest of the payload being cut, it
    // becomes that payload without a copy.
    Output push(Bytes&& chunk);

    // The bytes that would complete the header or the payload being cut: the most
    // worth reading before the next push (at least 1).
    std::size_t wantedBytes() const;
    std::size_t bufferedBytes() const { return headerFill_ + payload_.size(); }
    // True once a frame's header is in and its payload is being cut.
    bool isCuttingPayload() const { return headerFill_ == headerSize; }
    const std::set<std::uint8_t>& reportedUnknownKinds() const { return reportedUnknownKinds_; }

private:
    static constexpr std::size_t headerSize = 5;  // body length, kind byte
    // Takes bytes from the front of rest into the header or the payload, moving
    // whole into the payload when allowed; appends a finished frame to out.
    void cut(ByteView& rest, Bytes* whole, Output& out);
    void finishFrame(Output& out);

    std::array<std::uint8_t, headerSize> header_{};
    std::size_t headerFill_ = 0;
    std::optional<std::uint32_t> badLength_;  // a refused header stays refused
    std::size_t payloadLength_ = 0;          // of the frame being cut, once its header is in
    std::uint8_t kindByte_ = 0;
    bool skipping_ = false;                  // an unknown kind: its payload is counted, not kept
    std::size_t skipped_ = 0;
    Bytes payload_;
    std::set<std::uint8_t> reportedUnknownKinds_;
};

}  // namespace orvane::link

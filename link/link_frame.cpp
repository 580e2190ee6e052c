#include "link/link_frame.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace orvane::link {

namespace {
constexpr std::array<std::string_view, 17> kindNames = {
    "hello",         "ping",           "pong",           "videoFormat",     "videoFrame",
    "streamConfig",  "handshake",      "sealed",         "orientation",     "orientationSubscribe",
    "controlCapable", "controlSubscribe", "controlCommand", "controlState", "watchPreviewJPEG",
    "pairingDeclined", "keyConfirm",
};
}  // namespace

std::optional<LinkFrame::Kind> linkFrameKind(std::uint8_t raw) {
    if (raw < 1 || raw > 17) return std::nullopt;
    return static_cast<LinkFrame::Kind>(raw);
}

std::string_view kindName(LinkFrame::Kind kind) { return kindNames.at(rawValue(kind) - 1); }

bool isValidUtf8(ByteView s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t c = s[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= s.size()) return false;  // truncated sequence
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n + 1;
    }
    return true;
}

namespace {
void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }
}  // namespace

// UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal subpart (the Unicode recommendation), so a cut inside a character
// costs exactly one replacement.
std::string decodeUtf8Lossy(ByteView s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;       // no overlong forms
            else if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;       // no overlong forms
            else if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            appendReplacement(out);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken <= need && i + taken < s.size()) {
            const std::uint8_t b = s[i + taken];
            const bool fits = taken == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!fits) break;
            ++taken;
        }
        if (taken == need + 1) {
            out.append(reinterpret_cast<const char*>(s.data() + i), taken);
        } else {
            appendReplacement(out);
        }
        i += taken;
    }
    return out;
}

std::optional<std::string> LinkFrame::text() const {
    if (!isValidUtf8(payload)) return std::nullopt;
    return std::string(payload.begin(), payload.end());
}

FrameDecodingError::FrameDecodingError(std::int64_t length)
    : std::runtime_error("bodyTooLarge(length: " + std::to_string(length) + ")"), length_(length) {}

std::array<std::uint8_t, 5> FrameCodec::header(LinkFrame::Kind kind, std::size_t payloadSize) {
    const auto body = static_cast<std::uint32_t>(payloadSize + 1);
    return {static_cast<std::uint8_t>(body >> 24), static_cast<std::uint8_t>(body >> 16),
            static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body), rawValue(kind)};
}

Bytes FrameCodec::encode(const LinkFrame& frame) {
    const auto head = header(frame.kind, frame.payload.size());
    Bytes out(head.begin(), head.end());
    out.reserve(head.size() + frame.payload.size());
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return out;
}

std::optional<LinkFrame> FrameCodec::decodeSingle(ByteView bytes) {
    try {
        FrameDecoder decoder;
        auto out = decoder.push(bytes);
        if (out.frames.empty()) return std::nullopt;
        return out.frames.front();
    } catch (const FrameDecodingError&) {
        return std::nullopt;
    }
}

FrameDecoder::Output FrameDecoder::push(ByteView chunk) {
    Output out;
    while (!chunk.empty() || badLength_) cut(chunk, nullptr, out);
    return out;
}

FrameDecoder::Output FrameDecoder::push(Bytes&& chunk) {
    Output out;
    ByteView rest(chunk);
    while (!rest.empty() || badLength_) cut(rest, &chunk, out);
    return out;
}

std::size_t FrameDecoder::wantedBytes() const {
    if (headerFill_ < headerSize) return headerSize - headerFill_;
    return std::max<std::size_t>(1, payloadLength_ - (skipping_ ? skipped_ : payload_.size()));
}

void FrameDecoder::cut(ByteView& rest, Bytes* whole, Output& out) {
    if (badLength_) throw FrameDecodingError(*badLength_);
    if (headerFill_ < headerSize) {
        const std::size_t take = std::min(headerSize - headerFill_, rest.size());
        std::copy_n(rest.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(headerFill_));
        headerFill_ += take;
        rest = rest.subspan(take);
        if (headerFill_ < 4) return;
        const std::uint32_t length = std::uint32_t{header_[0]} << 24 | std::uint32_t{header_[1]} << 16 |
                                     std::uint32_t{header_[2]} << 8 | std::uint32_t{header_[3]};
        if (length == 0 || length > FrameCodec::maxBodyLength) {
            badLength_ = length;
            throw FrameDecodingError(length);
        }
        if (headerFill_ < headerSize) return;
        payloadLength_ = length - 1;
        kindByte_ = header_[4];
        skipping_ = !linkFrameKind(kindByte_);
        skipped_ = 0;
        if (payloadLength_ == 0) finishFrame(out);
        return;
    }
    if (skipping_) {
        const std::size_t take = std::min(payloadLength_ - skipped_, rest.size());
        skipped_ += take;
        rest = rest.subspan(take);
        if (skipped_ == payloadLength_) finishFrame(out);
        return;
    }
    const std::size_t missing = payloadLength_ - payload_.size();
    if (whole && payload_.empty() && rest.size() == whole->size() && rest.size() == missing) {
        payload_ = std::move(*whole);  // the chunk is the payload
        rest = {};
    } else {
        const std::size_t take = std::min(missing, rest.size());
        // Room for the whole payload once, so appending never moves it; a length
        // claimed but not yet sent earns no more than a chunk's worth up front.
        if (payload_.empty()) payload_.reserve(std::min(payloadLength_, std::max<std::size_t>(take, 1 << 20)));
        payload_.insert(payload_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        rest = rest.subspan(take);
    }
    if (payload_.size() == payloadLength_) finishFrame(out);
}

void FrameDecoder::finishFrame(Output& out) {
    if (auto kind = linkFrameKind(kindByte_)) {
        out.frames.emplace_back(*kind, std::exchange(payload_, {}));
    } else if (reportedUnknownKinds_.insert(kindByte_).second) {
        out.newUnknownKinds.push_back(kindByte_);
    }
    headerFill_ = 0;
    payloadLength_ = 0;
    skipping_ = false;
    skipped_ = 0;
}

}  // namespace orvane::link

#include "link/link_frame.hpp"

#include <array>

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

Bytes FrameCodec::encode(const LinkFrame& frame) {
    const auto body = static_cast<std::uint32_t>(frame.payload.size() + 1);
    Bytes out;
    out.reserve(frame.payload.size() + 5);
    out.push_back(static_cast<std::uint8_t>(body >> 24));
    out.push_back(static_cast<std::uint8_t>(body >> 16));
    out.push_back(static_cast<std::uint8_t>(body >> 8));
    out.push_back(static_cast<std::uint8_t>(body));
    out.push_back(rawValue(frame.kind));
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
    // Cut bytes are dropped from the front lazily, so a long run of small frames
    // costs no quadratic shifting.
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());

    Output out;
    while (buffer_.size() - consumed_ >= 4) {
        const std::uint8_t* p = buffer_.data() + consumed_;
        const std::uint32_t length = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
        if (length == 0 || length > FrameCodec::maxBodyLength) throw FrameDecodingError(length);
        if (buffer_.size() - consumed_ < 4 + std::size_t{length}) break;

        const std::uint8_t kindByte = p[4];
        if (auto kind = linkFrameKind(kindByte)) {
            out.frames.emplace_back(*kind, Bytes(p + 5, p + 4 + length));
        } else if (reportedUnknownKinds_.insert(kindByte).second) {
            out.newUnknownKinds.push_back(kindByte);
        }
        consumed_ += 4 + std::size_t{length};
    }
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    return out;
}

}  // namespace orvane::link

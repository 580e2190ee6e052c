#include "platform/cmio/properties.hpp"
#include "platform/cmio/wire_io.hpp"

namespace orvane::platform::cmio {

std::uint32_t directionPropertyValue(StreamDirection direction) {
    return direction == StreamDirection::sink ? 0u : 1u;
}

namespace wire {

namespace {
constexpr std::size_t timeSize = 12;
constexpr std::size_t formatSize = 4 + 4 + 4 + timeSize + timeSize;
}  // namespace

Bytes encodeU32(std::uint32_t value) { return Writer().put(value).take(); }

std::optional<std::uint32_t> decodeU32(ByteView bytes) {
    if (bytes.size() != 4) return std::nullopt;
    return Reader(bytes).get<std::uint32_t>();
}

Bytes encodeI32(std::int32_t value) { return Writer().put(value).take(); }

std::optional<std::int32_t> decodeI32(ByteView bytes) {
    if (bytes.size() != 4) return std::nullopt;
    return Reader(bytes).get<std::int32_t>();
}

Bytes encodeU32Array(const std::vector<std::uint32_t>& values) {
    Writer w;
    for (auto v : values) w.put(v);
    return w.take();
}

std::optional<std::vector<std::uint32_t>> decodeU32Array(ByteView bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    Reader r(bytes);
    std::vector<std::uint32_t> out(bytes.size() / 4);
    for (auto& v : out) v = r.get<std::uint32_t>();
    return out;
}

Bytes encodeTime(const coremedia::MediaTime& time) { return Writer().time(time).take(); }

std::optional<coremedia::MediaTime> decodeTime(ByteView bytes) {
    if (bytes.size() != timeSize) return std::nullopt;
    return Reader(bytes).time();
}

Bytes encodeFormats(const std::vector<StreamFormat>& formats) {
    Writer w;
    w.put<std::uint32_t>(static_cast<std::uint32_t>(formats.size()));
    for (const auto& f : formats) {
        w.put<std::uint32_t>(f.formatDescription.pixelFormat)
            .put<std::int32_t>(f.formatDescription.dimensions.width)
            .put<std::int32_t>(f.formatDescription.dimensions.height)
            .time(f.minFrameDuration)
            .time(f.maxFrameDuration);
    }
    return w.take();
}

std::optional<std::vector<StreamFormat>> decodeFormats(ByteView bytes) {
    Reader r(bytes);
    auto count = r.get<std::uint32_t>();
    if (!r.ok() || r.remaining() != std::size_t(count) * formatSize) return std::nullopt;
    std::vector<StreamFormat> out(count);
    for (auto& f : out) {
        f.formatDescription.pixelFormat = r.get<std::uint32_t>();
        f.formatDescription.dimensions.width = r.get<std::int32_t>();
        f.formatDescription.dimensions.height = r.get<std::int32_t>();
        f.minFrameDuration = r.time();
        f.maxFrameDuration = r.time();
    }
    return out;
}

Bytes encodeString(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::optional<std::string> decodeString(ByteView bytes) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

bool isValidUtf8(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if ((b & 0xE0) == 0xC0) n = 1, cp = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) n = 2, cp = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) n = 3, cp = b & 0x07;
        else return false;
        if (bytes.size() - i - 1 < n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            std::uint8_t c = bytes[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace wire
}  // namespace orvane::platform::cmio

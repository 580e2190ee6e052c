#include "app/core/display_text.hpp"

namespace orvane::app::DisplayText {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string capped(std::string_view text) {
    // Cheap for short texts: no text of maxCharacters characters is longer than 4 bytes each.
    if (text.size() <= maxCharacters) return std::string(text);
    std::size_t characters = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (characters == maxCharacters) return std::string(text.substr(0, i)) + std::string(ellipsis);
        ++characters;
        ++i;
        // A lead byte takes at most three continuation bytes with it.
        for (int k = 0; k < 3 && i < text.size() && isContinuation(static_cast<unsigned char>(text[i])); ++k) ++i;
    }
    return std::string(text);
}

}  // namespace orvane::app::DisplayText

#include "link/link_frame.hpp"

#include <cstring>

namespace orvane::app::DisplayText {

std::string payloadText(ByteView bytes) {
    // ASCII eight bytes at a time; the first other byte hands over to the full check.
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    if (!link::isValidUtf8(bytes.subspan(i))) return {};
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    return capped(std::string_view(text, bytes.size()));
}

}  // namespace orvane::app::DisplayText

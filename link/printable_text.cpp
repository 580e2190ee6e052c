#include "link/printable_text.hpp"

#include <fmt/format.h>

namespace orvane::link {

std::string printableText(std::string_view utf8, std::optional<std::size_t> maxCharacters) {
    std::string out;
    out.reserve(maxCharacters ? std::min(utf8.size(), *maxCharacters * 4 + 3) : utf8.size());
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const bool startsCharacter = (c & 0xc0) != 0x80;
        if (startsCharacter && maxCharacters && characters++ == *maxCharacters) {
            out += "…";
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9f) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(utf8[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace orvane::link

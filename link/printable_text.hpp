#pragma once
// Text a peer chose, made safe to carry in a log or status line: control
// characters become visible escapes, and long texts are cut.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::link {

// The characters of peer text a line carries at most, as the app's labels show it.
inline constexpr std::size_t peerTextLimit = 200;

// Valid UTF-8 with every control character (U+0000 to U+001F, U+007F, and the
// C1 range U+0080 to U+009F, which terminals obey as escapes) written as \xNN.
// With a limit, only the first that many characters are kept, followed by "…"
// when some were left off.
std::string printableText(std::string_view utf8, std::optional<std::size_t> maxCharacters = std::nullopt);

}  // namespace orvane::link

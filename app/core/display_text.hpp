#pragma once
// Peer-supplied text on its way to a label or the status log: a phone may send up to
// 64 MiB in a frame, which would freeze the window. Such text is cut to its first 200
// characters (code points; a character is never split) followed by "…". Texts stay
// length-aware: NUL and control characters are kept as they are.

#include <cstddef>
#include <string>
#include <string_view>

#include "link/printable_text.hpp"

namespace orvane::app::DisplayText {

// The same limit as the link's own log lines of peer text.
inline constexpr std::size_t maxCharacters = link::peerTextLimit;
inline constexpr std::string_view ellipsis = "…";

// The text itself when it has at most maxCharacters characters, else its first
// maxCharacters characters and the ellipsis. Bytes that are not UTF-8 count one each.
std::string capped(std::string_view text);

}  // namespace orvane::app::DisplayText

#include "platform/bytes.hpp"

namespace orvane::app::DisplayText {

// A peer's payload as text for a status line: the bytes read as UTF-8, capped, or the
// empty text when they are not valid UTF-8. Quick on long ASCII payloads.
std::string payloadText(ByteView bytes);

}  // namespace orvane::app::DisplayText

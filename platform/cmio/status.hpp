#pragma once
// Status codes of the camera bus and the camera-extension API: signed 32-bit
// four-character codes; 0 is success.

#include "platform/corevideo/pixel_buffer.hpp"

#include <cstdint>
#include <string>

namespace orvane::platform::cmio {

using Status = std::int32_t;

namespace status {
inline constexpr Status ok = 0;
inline constexpr Status badObject = static_cast<Status>(corevideo::fourCharCode("obj!"));        // unknown object id
inline constexpr Status unknownProperty = static_cast<Status>(corevideo::fourCharCode("who?"));  // selector, scope or element
inline constexpr Status badSize = static_cast<Status>(corevideo::fourCharCode("!siz"));          // data size does not fit
inline constexpr Status refused = static_cast<Status>(corevideo::fourCharCode("nope"));          // not allowed / not supported
inline constexpr Status stopped = static_cast<Status>(corevideo::fourCharCode("stop"));          // peer gone, stream stopped
inline constexpr Status full = static_cast<Status>(corevideo::fourCharCode("full"));             // a limit is reached
inline constexpr Status badBuffer = static_cast<Status>(corevideo::fourCharCode("bufr"));        // buffer descriptor refused
inline constexpr Status badVersion = static_cast<Status>(corevideo::fourCharCode("vers"));       // no common protocol version
inline constexpr Status protocolError = static_cast<Status>(corevideo::fourCharCode("prot"));    // malformed packet
inline constexpr Status permission = static_cast<Status>(corevideo::fourCharCode("perm"));       // peer of another user
inline constexpr Status timeout = static_cast<Status>(corevideo::fourCharCode("time"));          // no answer in time
}  // namespace status

// 'obj!' style for our codes, the decimal number for anything else.
std::string statusName(Status status);

}  // namespace orvane::platform::cmio

namespace orvane {
namespace cmio = platform::cmio;
}

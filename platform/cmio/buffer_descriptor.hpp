#pragma once
// The check every buffer a peer announces passes before anything maps it: a BGRA
// picture of a sane size that lies wholly inside a memfd sealed against shrinking
// (so the peer cannot truncate it under our reader and make us fault).

#include "platform/corevideo/pixel_buffer.hpp"
#include "platform/corevideo/unique_fd.hpp"

#include <memory>
#include <string>
#include <variant>

namespace orvane::platform::cmio {

// The buffer, adopted read-only and not yet mapped, or the reason it was refused.
std::variant<std::shared_ptr<corevideo::PixelBuffer>, std::string> validateBufferDescriptor(
    const corevideo::PixelBufferLayout& layout, corevideo::UniqueFd fd);

}  // namespace orvane::platform::cmio

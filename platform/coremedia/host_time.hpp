#pragma once
// The host clock: CLOCK_MONOTONIC, the clock PipeWire and the camera bus stamp frames with.

#include "platform/coremedia/media_time.hpp"

#include <cstdint>

namespace orvane::platform::coremedia {

// Now on the host clock, in nanoseconds.
std::uint64_t hostTimeNanos();

// Now on the host clock as a time with timescale 1,000,000,000.
MediaTime hostTime();

}  // namespace orvane::platform::coremedia

#include "platform/coremedia/host_time.hpp"

#include <time.h>

namespace orvane::platform::coremedia {

std::uint64_t hostTimeNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

MediaTime hostTime() { return MediaTime::make(static_cast<std::int64_t>(hostTimeNanos()), 1'000'000'000); }

}  // namespace orvane::platform::coremedia

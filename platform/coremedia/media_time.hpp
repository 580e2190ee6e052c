#pragma once
// A rational time, value / timescale seconds, as media timing is written (1/30 s is
// value 1, timescale 30). An invalid time stands for "no time" (a decode time that was
// never set). Equality is of the written form: 1/30 and 2/60 are different values.

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane::platform::coremedia {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;

    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
        return timescale > 0 ? MediaTime{value, timescale, true} : MediaTime{};
    }
    static constexpr MediaTime invalid() { return MediaTime{}; }

    // Seconds; NaN for an invalid time.
    double seconds() const {
        return valid ? double(value) / double(timescale) : std::numeric_limits<double>::quiet_NaN();
    }

    bool operator==(const MediaTime&) const = default;
};

// The name the camera-extension records use for the same type.
using Time = MediaTime;

}  // namespace orvane::platform::coremedia

namespace orvane {
namespace cm = platform::coremedia;
}

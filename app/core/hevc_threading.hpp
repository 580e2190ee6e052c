#pragma once
// How the HEVC decoder spreads its work over threads, chosen once per session from the
// stream's picture parameter set and picture size.
//
// Slice threads decode the rows (wavefront parallel processing) or tiles of one picture
// side by side and add no delay; frame threads decode several pictures at once and hold
// back one picture per extra thread. So a stream that allows slice threads gets them;
// any other gets a few frame threads, never FFmpeg's automatic count (one thread per
// core: on a 16-core machine 15 pictures of delay).

#include "platform/bytes.hpp"

#include <optional>

namespace orvane::app {

// The two PPS flags that let one picture be decoded by several threads.
struct PpsParallelism {
    bool tiles = false;       // tiles_enabled_flag
    bool wavefronts = false;  // entropy_coding_sync_enabled_flag
    bool operator==(const PpsParallelism&) const = default;
};

// Reads a PPS NAL unit (2-byte header included, emulation-prevention bytes allowed) up to
// its two flags; absent when it does not parse that far.
std::optional<PpsParallelism> ppsParallelism(ByteView pps);

enum class HevcThreadType { frame, slice };

struct HevcThreading {
    HevcThreadType type = HevcThreadType::frame;
    int threadCount = 1;
    // Ask the decoder to output each picture as soon as it is decoded; set whenever frame
    // threads are not used (with them it would undo the threading).
    bool lowDelay = false;
    bool operator==(const HevcThreading&) const = default;
};

// Pictures up to this many pixels (1920 × 1080, either way round) get the smaller counts.
inline constexpr long long hevcThreadingSmallPictureLimit = 1920LL * 1080LL;

// Wavefronts or tiles: slice threads, 4 up to 1920 × 1080, 8 above, low delay.
// Otherwise frame threads, 2 up to 1920 × 1080 (one picture of delay), 4 above (three).
// A PPS that does not parse counts as neither flag.
HevcThreading hevcThreading(ByteView pps, int width, int height);

}  // namespace orvane::app

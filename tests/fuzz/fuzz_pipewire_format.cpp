// The Format param that the PipeWire daemon (another process) hands the publisher when a
// consumer links: libpipewire has framed it as a pod; its content is whatever the
// daemon sent. Whatever the reader accepts must be a format the publisher can produce.
#include "platform/pipewire/frame_converter.hpp"
#include "platform/pipewire/video_format.hpp"

#include <spa/pod/pod.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::platform::pipewire;
    if (size < sizeof(spa_pod) || size > 1 << 16) return 0;
    // Pods are 8-byte aligned, and the framing says how long the pod is.
    std::vector<std::uint64_t> aligned((size + 7) / 8);
    std::memcpy(aligned.data(), data, size);
    const auto* pod = reinterpret_cast<const spa_pod*>(aligned.data());
    if (SPA_POD_SIZE(pod) > size) return 0;
    if (auto format = parseFormat(pod)) {
        const auto& m = format->mode;
        if (m.width <= 0 || m.height <= 0 || m.width > 8192 || m.height > 8192 || m.rateNumerator <= 0 ||
            m.rateDenominator <= 0)
            std::abort();
        const auto layout = FrameLayout::make(format->pixelFormat, m.width, m.height);
        if (layout.size == 0 || layout.size > std::size_t(8192) * 8192 * 4) std::abort();
    }
    return 0;
}

#pragma once
// Rewraps a decoded frame so that the preview shows it at once instead of scheduling
// it by its presentation time. The picture itself is shared, never copied.

#include "platform/coremedia/sample_buffer.hpp"

namespace orvane::app::ImmediateDisplayBuffer {

// A new sample buffer over the same image, format and presentation time (duration and
// decode time invalid), marked for immediate display. nullptr when buffer is null or
// holds no image, or when the new buffer cannot be made.
cm::SampleBufferRef copy(const cm::SampleBufferRef& buffer);

// Marks buffer for immediate display.
void mark(cm::SampleBuffer& buffer);

}  // namespace orvane::app::ImmediateDisplayBuffer

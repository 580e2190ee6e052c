#include "app/core/immediate_display_buffer.hpp"

namespace orvane::app::ImmediateDisplayBuffer {

cm::SampleBufferRef copy(const cm::SampleBufferRef& buffer) {
    if (!buffer || !buffer->imageBuffer()) return nullptr;
    cm::SampleTimingInfo timing{cm::MediaTime::invalid(), buffer->presentationTimeStamp(), cm::MediaTime::invalid()};
    auto copied = cm::SampleBuffer::make(buffer->imageBuffer(), buffer->formatDescription(), timing);
    if (!copied) return nullptr;
    mark(*copied);
    return copied;
}

void mark(cm::SampleBuffer& buffer) { buffer.setSampleAttachment(cm::keys::displayImmediately, true); }

}  // namespace orvane::app::ImmediateDisplayBuffer

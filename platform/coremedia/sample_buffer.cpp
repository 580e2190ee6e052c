#include "platform/coremedia/sample_buffer.hpp"

namespace orvane::platform::coremedia {

SampleBuffer::SampleBuffer(std::shared_ptr<const corevideo::PixelBuffer> image, const VideoFormatDescription& format,
                           const SampleTimingInfo& timing)
    : image_(std::move(image)), format_(format), timing_(timing) {}

SampleBufferRef SampleBuffer::make(std::shared_ptr<const corevideo::PixelBuffer> image,
                                   const VideoFormatDescription& formatDescription, const SampleTimingInfo& timing) {
    if (!image || !formatDescription.matches(*image)) return nullptr;
    return SampleBufferRef(new SampleBuffer(std::move(image), formatDescription, timing));
}

SampleBufferRef SampleBuffer::make(std::shared_ptr<const corevideo::PixelBuffer> image, const SampleTimingInfo& timing) {
    if (!image) return nullptr;
    auto format = VideoFormatDescription::forImageBuffer(*image);
    if (!format) return nullptr;
    return make(std::move(image), *format, timing);
}

void SampleBuffer::setAttachment(std::string_view key, AttachmentValue value, AttachmentMode mode) {
    std::lock_guard lock(mutex_);
    attachments_.insert_or_assign(std::string(key), Attachment{value, mode});
}

std::optional<Attachment> SampleBuffer::getAttachment(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = attachments_.find(key);
    if (it == attachments_.end()) return std::nullopt;
    return it->second;
}

void SampleBuffer::removeAttachment(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = attachments_.find(key); it != attachments_.end()) attachments_.erase(it);
}

std::map<std::string, Attachment, std::less<>> SampleBuffer::attachments() const {
    std::lock_guard lock(mutex_);
    return attachments_;
}

void SampleBuffer::setSampleAttachment(std::string_view key, AttachmentValue value) {
    std::lock_guard lock(mutex_);
    sampleAttachments_.insert_or_assign(std::string(key), value);
}

std::optional<AttachmentValue> SampleBuffer::sampleAttachment(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = sampleAttachments_.find(key);
    if (it == sampleAttachments_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, AttachmentValue, std::less<>> SampleBuffer::sampleAttachments() const {
    std::lock_guard lock(mutex_);
    return sampleAttachments_;
}

}  // namespace orvane::platform::coremedia

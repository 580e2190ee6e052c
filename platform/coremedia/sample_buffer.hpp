#pragma once
// One video sample: a shared image, its format, its timing and two sets of
// attachments. Sample buffers travel as shared references (SampleBufferRef); the
// image and timing never change after creation, attachments may be set at any time
// from any thread.
//
// Buffer attachments carry a propagation mode (what travels on with the buffer, such
// as the sequence number a writer stamps); sample attachments describe this one sample
// (display it immediately, which video epoch it belongs to).

#include "platform/coremedia/format_description.hpp"
#include "platform/coremedia/media_time.hpp"
#include "platform/corevideo/pixel_buffer.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::platform::coremedia {

struct SampleTimingInfo {
    MediaTime duration;
    MediaTime presentationTimeStamp;
    MediaTime decodeTimeStamp;
    bool operator==(const SampleTimingInfo&) const = default;
};

using AttachmentValue = std::variant<bool, std::int64_t, std::uint64_t>;

enum class AttachmentMode : std::uint32_t { shouldNotPropagate = 0, shouldPropagate = 1 };

struct Attachment {
    AttachmentValue value;
    AttachmentMode mode = AttachmentMode::shouldNotPropagate;
    bool operator==(const Attachment&) const = default;
};

// The attachment keys of the system and the value type each holds.
namespace keys {
// Buffer attachment, std::uint64_t: the writer's running number, 1, 2, 3 … from each start.
inline constexpr std::string_view sequenceNumber = "SequenceNumber";
// Buffer attachment, std::uint64_t: discontinuity flags of the sample (0 = none).
inline constexpr std::string_view discontinuityFlags = "DiscontinuityFlags";
// Sample attachment, bool: show this sample at once, whatever its time.
inline constexpr std::string_view displayImmediately = "DisplayImmediately";
// Sample attachment, std::uint64_t: the video epoch the sample was decoded in.
inline constexpr std::string_view videoEpoch = "VideoEpoch";
// Sample attachment, std::uint64_t, optional: when the link read the last byte of the
// frame this sample was decoded from, in nanoseconds of CLOCK_MONOTONIC (hostTimeNanos).
inline constexpr std::string_view linkLastByteAt = "LinkLastByteAt";
}  // namespace keys

class SampleBuffer;
using SampleBufferRef = std::shared_ptr<SampleBuffer>;

class SampleBuffer {
public:
    // A ready sample over image. nullptr when there is no image or the description does
    // not describe it (format or size differ).
    static SampleBufferRef make(std::shared_ptr<const corevideo::PixelBuffer> image,
                                const VideoFormatDescription& formatDescription, const SampleTimingInfo& timing);
    // The same, with the description read from the image.
    static SampleBufferRef make(std::shared_ptr<const corevideo::PixelBuffer> image, const SampleTimingInfo& timing);

    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    const std::shared_ptr<const corevideo::PixelBuffer>& imageBuffer() const { return image_; }
    const VideoFormatDescription& formatDescription() const { return format_; }
    const SampleTimingInfo& timing() const { return timing_; }
    MediaTime presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    MediaTime duration() const { return timing_.duration; }

    void setAttachment(std::string_view key, AttachmentValue value, AttachmentMode mode);
    std::optional<Attachment> getAttachment(std::string_view key) const;
    void removeAttachment(std::string_view key);
    // Every buffer attachment (a snapshot).
    std::map<std::string, Attachment, std::less<>> attachments() const;
    // The value when the key is set and holds a T; absent otherwise.
    template <typename T>
    std::optional<T> attachmentValue(std::string_view key) const {
        auto a = getAttachment(key);
        if (!a || !std::holds_alternative<T>(a->value)) return std::nullopt;
        return std::get<T>(a->value);
    }

    void setSampleAttachment(std::string_view key, AttachmentValue value);
    std::optional<AttachmentValue> sampleAttachment(std::string_view key) const;
    std::map<std::string, AttachmentValue, std::less<>> sampleAttachments() const;
    template <typename T>
    std::optional<T> sampleAttachmentValue(std::string_view key) const {
        auto a = sampleAttachment(key);
        if (!a || !std::holds_alternative<T>(*a)) return std::nullopt;
        return std::get<T>(*a);
    }

private:
    SampleBuffer(std::shared_ptr<const corevideo::PixelBuffer> image, const VideoFormatDescription& format,
                 const SampleTimingInfo& timing);

    const std::shared_ptr<const corevideo::PixelBuffer> image_;
    const VideoFormatDescription format_;
    const SampleTimingInfo timing_;
    mutable std::mutex mutex_;
    std::map<std::string, Attachment, std::less<>> attachments_;
    std::map<std::string, AttachmentValue, std::less<>> sampleAttachments_;
};

}  // namespace orvane::platform::coremedia

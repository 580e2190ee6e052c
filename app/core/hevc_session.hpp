#pragma once
// The seam between VideoDecoder and whatever decodes HEVC: one session per stream format
// that takes access units and reports decoded BGRA pictures on its own output thread.
// Production sessions are FfmpegHevcSession; tests put a fake here.

#include "app/core/hevc_format.hpp"
#include "platform/bytes.hpp"
#include "platform/coremedia/media_time.hpp"
#include "platform/corevideo/pixel_buffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct AVPacket;

namespace orvane::app {

// Which stretch of video a frame belongs to: the controller starts a new one whenever it
// clears the preview, so pictures decoded before that can be told apart. 32 bits travel
// through the decoder with each access unit.
using VideoEpoch = std::uint32_t;

// One access unit ready for the decoder: the one copy of the NAL bytes the decoder makes,
// in a padded buffer, with each 4-byte length rewritten in place to the start code
// 00 00 00 01, and the time and epoch it was submitted with.
class HevcPacket {
public:
    // True when nalUnits is not empty and its 4-byte big-endian lengths, none of them 0,
    // tile it exactly (no length runs past the end, no bytes are left over).
    static bool isWellFormed(ByteView nalUnits);
    // Absent for input that is not well formed or when memory is refused.
    // lastByteAt: when the link read the access unit's last byte (link::monotonicNanos()),
    // carried through decoding to the picture.
    static std::optional<HevcPacket> fromLengthPrefixed(ByteView nalUnits, cm::MediaTime presentationTime,
                                                        VideoEpoch epoch,
                                                        std::optional<std::uint64_t> lastByteAt = std::nullopt);

    HevcPacket(HevcPacket&&) noexcept = default;
    HevcPacket& operator=(HevcPacket&&) noexcept = default;
    ~HevcPacket() = default;

    // The Annex-B bytes.
    ByteView data() const;
    cm::MediaTime presentationTime() const { return presentationTime_; }
    VideoEpoch epoch() const { return epoch_; }
    std::optional<std::uint64_t> lastByteAt() const { return lastByteAt_; }
    // Holds a NAL unit of a random-access type (IDR, CRA, BLA): decoding can start here.
    bool isRandomAccess() const { return randomAccess_; }

    // The packet for libavcodec; its pts is the presentation time's value.
    AVPacket* avPacket() const { return packet_.get(); }

private:
    struct FreePacket {
        void operator()(AVPacket* packet) const;
    };
    HevcPacket() = default;

    std::unique_ptr<AVPacket, FreePacket> packet_;
    cm::MediaTime presentationTime_;
    VideoEpoch epoch_ = 0;
    std::optional<std::uint64_t> lastByteAt_;
    bool randomAccess_ = false;
};

// What a session reports for each access unit it finished with: a status (0, or the
// decoder's error code) and, on success, the BGRA picture with the time, epoch and
// receive stamp its access unit carried.
struct HevcDecodedFrame {
    std::int32_t status = 0;
    std::shared_ptr<const cv::PixelBuffer> image;
    cm::MediaTime presentationTime;
    VideoEpoch epoch = 0;
    std::optional<std::uint64_t> lastByteAt = std::nullopt;
};

using HevcOutputCallback = std::function<void(HevcDecodedFrame)>;

class HevcSession {
public:
    // Implementations invalidate on destruction.
    virtual ~HevcSession() = default;
    // Queues one access unit; decoding and the output callback happen later, on the
    // session's output thread. Ignored once invalidated.
    virtual void decode(HevcPacket packet) = 0;
    // Refuses new input, drops what is queued and waits for the output thread: once this
    // returns the output callback is not running and is never called again. Never call it
    // from the output callback.
    virtual void invalidate() = 0;
};

// A session made for a format, or the status code of the failure (then no session).
struct HevcSessionCreation {
    std::int32_t status = 0;
    std::unique_ptr<HevcSession> session;
};

using HevcSessionFactory = std::function<HevcSessionCreation(const HevcFormat& format, HevcOutputCallback output)>;

}  // namespace orvane::app

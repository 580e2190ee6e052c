// Arbitrary parameter sets and an arbitrary access unit through the decoder's own code
// around libavcodec: the bytes are a videoFormat payload followed by the NAL units of one
// access unit; what the format builder accepts opens libavcodec's hevc decoder with its
// extradata, the access unit goes in as the decoder's packet, and every picture that
// comes out, whatever its layout and size, is converted to BGRA as the session does.
#include "app/core/bgra_convert.hpp"
#include "app/core/hevc_format.hpp"
#include "app/core/hevc_session.hpp"
#include "link/video_payloads.hpp"
#include "platform/corevideo/pixel_buffer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    using namespace orvane::app;
    av_log_set_level(AV_LOG_QUIET);
    const auto sets = link::VideoParameterSets::decode(ByteView(data, size));
    if (!sets) return 0;
    const std::size_t used = sets->encoded().size();
    const auto built = HevcFormat::fromParameterSets(sets->sets);
    const auto* format = std::get_if<HevcFormat>(&built);
    if (!format) return 0;
    const ByteView accessUnit(data + used, size - used);
    const auto packet = HevcPacket::fromLengthPrefixed(accessUnit, cm::MediaTime::make(1, 600), 0);

    const AVCodec* codec = avcodec_find_decoder_by_name("hevc");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return 0;
    context->max_pixels = 1 << 20;  // keep each run small
    context->thread_count = 1;
    const Bytes& extradata = format->extradata();
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, extradata.data(), extradata.size());
    context->extradata_size = static_cast<int>(extradata.size());
    if (avcodec_open2(context, codec, nullptr) == 0 && packet) {
        AVFrame* picture = av_frame_alloc();
        BgraConverter converter;
        auto drain = [&] {
            while (avcodec_receive_frame(context, picture) == 0) {
                if (auto buffer = cv::PixelBuffer::create(picture->width, picture->height)) {
                    (void)converter.convert(*picture, *buffer);
                }
                av_frame_unref(picture);
            }
        };
        if (avcodec_send_packet(context, packet->avPacket()) == 0) drain();
        if (avcodec_send_packet(context, nullptr) == 0) drain();
        av_frame_free(&picture);
    }
    avcodec_free_context(&context);
    return 0;
}

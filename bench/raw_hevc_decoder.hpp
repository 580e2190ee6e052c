#pragma once
// The benchmarks' baseline: libavcodec's hevc decoder alone, opened with the threading
// the app would choose for the stream, fed the stream's access units as Annex-B packets.

#include "app/core/hevc_format.hpp"
#include "app/core/hevc_threading.hpp"
#include "app/core/hevc_session.hpp"
#include "tests/app/core/hevc_fixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvane::bench {

// One libavcodec hevc context with the session's threading for the stream; null when it
// does not open.
inline AVCodecContext* openRawHevcDecoder(const fixtures::HevcFixture& stream) {
    const auto format = std::get<app::HevcFormat>(app::HevcFormat::fromParameterSets(stream.parameterSets));
    const auto threading = app::hevcThreading(format.pictureParameterSet(), format.width(), format.height());
    const AVCodec* codec = avcodec_find_decoder_by_name("hevc");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    const Bytes& extradata = format.extradata();
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(extradata.begin(), extradata.end(), context->extradata);
    context->extradata_size = int(extradata.size());
    context->thread_type = threading.type == app::HevcThreadType::slice ? FF_THREAD_SLICE : FF_THREAD_FRAME;
    context->thread_count = threading.threadCount;
    if (threading.lowDelay) context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    return context;
}

// That decoder with the stream's access units as packets, for a baseline in a loop.
class RawHevcDecoder {
public:
    explicit RawHevcDecoder(const fixtures::HevcFixture& stream) : context_(openRawHevcDecoder(stream)) {
        for (const auto& frame : stream.frames)
            packets_.push_back(
                *app::HevcPacket::fromLengthPrefixed(frame.nalUnits, cm::MediaTime::make(frame.ptsValue, 600), 0));
    }
    ~RawHevcDecoder() {
        av_packet_free(&packet_);
        av_frame_free(&picture_);
        avcodec_free_context(&context_);
    }
    RawHevcDecoder(const RawHevcDecoder&) = delete;
    RawHevcDecoder& operator=(const RawHevcDecoder&) = delete;

    bool isOpen() const { return context_ != nullptr; }
    std::size_t packetCount() const { return packets_.size(); }

    // Decodes access unit i of the stream (a copy of its packet, as a demuxer hands out
    // fresh ones); the frames received meanwhile.
    int decode(std::size_t i) {
        av_packet_ref(packet_, packets_[i % packets_.size()].avPacket());
        avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        return receive();
    }
    // The frames the decoder's threads still hold; then it is ready for the stream again.
    int drain() {
        avcodec_send_packet(context_, nullptr);
        const int received = receive();
        avcodec_flush_buffers(context_);
        return received;
    }

private:
    int receive() {
        int received = 0;
        while (avcodec_receive_frame(context_, picture_) == 0) {
            ++received;
            av_frame_unref(picture_);
        }
        return received;
    }

    std::vector<app::HevcPacket> packets_;
    AVCodecContext* context_ = nullptr;
    AVFrame* picture_ = av_frame_alloc();
    AVPacket* packet_ = av_packet_alloc();
};

}  // namespace orvane::bench

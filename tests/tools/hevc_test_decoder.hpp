#pragma once
// libavcodec's own HEVC decoder for the tests: reads what the camera sends
// (parameter sets, length-prefixed access units) and hands back luma planes.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "link/video_payloads.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvane::tools::test {

struct LumaPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y;  // stride = width
};

class HevcTestDecoder {
public:
    HevcTestDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        if (!codec || !context_ || avcodec_open2(context_, codec, nullptr) < 0) throw std::runtime_error("no hevc");
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~HevcTestDecoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

    void configure(const link::VideoParameterSets& sets) { sets_ = sets; }

    // Decoded pictures of this access unit (none while the decoder buffers).
    std::vector<LumaPicture> decode(const Bytes& nalUnits, bool withSets) {
        Bytes annexB;
        const auto startCode = [&] { annexB.insert(annexB.end(), {0, 0, 0, 1}); };
        if (withSets) {
            for (const auto& set : sets_.sets) {
                startCode();
                annexB.insert(annexB.end(), set.begin(), set.end());
            }
        }
        for (std::size_t i = 0; i + 4 <= nalUnits.size();) {
            const std::size_t n = (std::size_t{nalUnits[i]} << 24) | (std::size_t{nalUnits[i + 1]} << 16) |
                                  (std::size_t{nalUnits[i + 2]} << 8) | nalUnits[i + 3];
            if (i + 4 + n > nalUnits.size()) throw std::runtime_error("a NAL unit runs past the access unit");
            startCode();
            annexB.insert(annexB.end(), nalUnits.begin() + static_cast<long>(i + 4),
                          nalUnits.begin() + static_cast<long>(i + 4 + n));
            i += 4 + n;
        }
        const auto size = static_cast<int>(annexB.size());
        annexB.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);  // the decoder may read ahead
        packet_->data = annexB.data();
        packet_->size = size;
        if (avcodec_send_packet(context_, packet_) < 0) throw std::runtime_error("decode failed");
        std::vector<LumaPicture> out;
        while (avcodec_receive_frame(context_, frame_) == 0) {
            LumaPicture p{frame_->width, frame_->height, {}};
            p.y.resize(static_cast<std::size_t>(p.width) * p.height);
            for (int row = 0; row < p.height; ++row) {
                std::copy_n(frame_->data[0] + row * frame_->linesize[0], p.width, p.y.data() + row * p.width);
            }
            out.push_back(std::move(p));
        }
        return out;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    link::VideoParameterSets sets_;
};

}  // namespace orvane::tools::test

#include "app/core/bgra_convert.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <cmath>
#include <memory>

namespace orvane::app {
namespace {

TEST(YuvColorimetry, MatrixAndRangeFromTheStreamWithBt709ForTheUnnamed) {
    struct Case {
        AVColorSpace space;
        AVColorRange range;
        AVPixelFormat format;
        YuvColorimetry expected;
    };
    using M = YuvMatrix;
    const Case cases[] = {
        {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, {M::bt709, false}},
        {AVCOL_SPC_RESERVED, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, {M::bt709, false}},
        {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, {M::bt709, false}},
        {AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, {M::bt709, true}},
        {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P, {M::bt709, true}},
        {AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, {M::bt601, false}},
        {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P10LE, {M::bt601, true}},
        {AVCOL_SPC_FCC, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, {M::bt601, false}},
        {AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P10LE, {M::bt2020, false}},
        {AVCOL_SPC_BT2020_CL, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P10LE, {M::bt2020, true}},
        {AVCOL_SPC_RGB, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV444P, {M::bt709, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yuvColorimetry(c.space, c.range, c.format), c.expected)
            << av_color_space_name(c.space) << " " << av_color_range_name(c.range) << " "
            << av_get_pix_fmt_name(c.format);
    }
}

// 8-bit Y, Cb, Cr of the four quadrants of a test picture.
struct Yuv8 {
    int y, cb, cr;
};
constexpr Yuv8 quadrants[4] = {{180, 60, 150}, {70, 190, 120}, {110, 100, 200}, {128, 128, 128}};
constexpr int width = 33;   // odd on purpose: the last chroma column covers one luma column
constexpr int height = 17;

int quadrantOf(int x, int y) { return (x >= 16 ? 1 : 0) + (y >= 8 ? 2 : 0); }

using FramePtr = std::unique_ptr<AVFrame, decltype([](AVFrame* f) { av_frame_free(&f); })>;

// A frame of the format holding the four quadrants, the chroma planes subsampled as the
// format says; samples of more than 8 bits hold the 8-bit values shifted up.
FramePtr quadrantFrame(AVPixelFormat format, AVColorSpace space, AVColorRange range) {
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->colorspace = space;
    frame->color_range = range;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const int depth = d->comp[0].depth;
    for (int plane = 0; plane < d->nb_components; ++plane) {
        const int sx = plane == 0 ? 0 : d->log2_chroma_w, sy = plane == 0 ? 0 : d->log2_chroma_h;
        const int w = -((-width) >> sx), h = -((-height) >> sy);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = frame->data[plane] + std::ptrdiff_t(y) * frame->linesize[plane];
            for (int x = 0; x < w; ++x) {
                const Yuv8& q = quadrants[quadrantOf(x << sx, y << sy)];
                const int value = (plane == 0 ? q.y : plane == 1 ? q.cb : q.cr) << (depth - 8);
                if (depth > 8)
                    reinterpret_cast<std::uint16_t*>(row)[x] = std::uint16_t(value);
                else
                    row[x] = std::uint8_t(value);
            }
        }
    }
    return frame;
}

struct Bgr {
    int b, g, r;
};

// The textbook conversion in floating point.
Bgr expectedColour(const Yuv8& q, YuvMatrix matrix, bool fullRange, bool gray) {
    double kr = 0.2126, kb = 0.0722;
    if (matrix == YuvMatrix::bt601) kr = 0.299, kb = 0.114;
    if (matrix == YuvMatrix::bt2020) kr = 0.2627, kb = 0.0593;
    const double y = fullRange ? q.y / 255.0 : (q.y - 16) / 219.0;
    const double cb = gray ? 0 : fullRange ? (q.cb - 128) / 255.0 : (q.cb - 128) / 224.0;
    const double cr = gray ? 0 : fullRange ? (q.cr - 128) / 255.0 : (q.cr - 128) / 224.0;
    const double r = y + 2 * (1 - kr) * cr;
    const double b = y + 2 * (1 - kb) * cb;
    const double g = (y - kr * r - kb * b) / (1 - kr - kb);
    auto to8 = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return {to8(b), to8(g), to8(r)};
}

TEST(BgraConverter, ConvertsEachDecoderLayoutWithTheStreamsMatrixAndRange) {
    struct Case {
        AVPixelFormat format;
        AVColorSpace space;
        AVColorRange range;
    };
    const Case cases[] = {
        // 4:2:0, what phones send
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED},
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT470BG, AVCOL_RANGE_UNSPECIFIED},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG},
        {AV_PIX_FMT_YUV420P12LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
        // the range extensions' layouts
        {AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUVJ422P, AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED},
        {AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV444P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG},
        {AV_PIX_FMT_YUV444P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_GRAY8, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_GRAY8, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG},
        {AV_PIX_FMT_GRAY10LE, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_GRAY12LE, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG},
        // through swscale
        {AV_PIX_FMT_YUV422P12LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV444P12LE, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV444P12LE, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
        {AV_PIX_FMT_YUV440P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
    };
    BgraConverter converter;  // one converter for all: the swscale context must follow each change
    BgraConverter striped(4);  // the decoder's: stripes of even rows on four threads, the last one short
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << av_get_pix_fmt_name(c.format) << " " << av_color_space_name(c.space) << " "
                                          << av_color_range_name(c.range));
        const auto frame = quadrantFrame(c.format, c.space, c.range);
        const auto buffer = cv::PixelBuffer::create(width, height);
        ASSERT_TRUE(buffer);
        ASSERT_EQ(converter.convert(*frame, *buffer), 0);
        const auto inStripes = cv::PixelBuffer::create(width, height);
        ASSERT_TRUE(inStripes);
        ASSERT_EQ(striped.convert(*frame, *inStripes), 0);
        EXPECT_EQ(std::memcmp(buffer->data(), inStripes->data(), buffer->bytesPerRow() * std::size_t(height)), 0);

        const YuvColorimetry colorimetry = yuvColorimetry(c.space, c.range, c.format);
        const bool gray = av_pix_fmt_desc_get(c.format)->nb_components == 1;
        const std::uint8_t* pixels = buffer->data();
        // Well inside each quadrant (the converters may blend chroma at the edges), and the
        // last column and row, which only the odd size reaches.
        const int points[][2] = {{4, 2}, {28, 2}, {4, 13}, {28, 13}, {32, 16}, {32, 0}, {0, 16}};
        for (const auto& [x, y] : points) {
            const std::uint8_t* p = pixels + std::size_t(y) * buffer->bytesPerRow() + std::size_t(x) * 4;
            const Bgr want =
                expectedColour(quadrants[quadrantOf(x, y)], colorimetry.matrix, colorimetry.fullRange, gray);
            // libyuv's SIMD rows cap the blue gain at 2.0, below the 2.112 of limited-range
            // BT.709 (2.142 for BT.2020): strong blues and yellows come out up to about
            // 10 levels off in blue. Red and green, which any mix-up of matrix, range or
            // planes moves, are held tight.
            EXPECT_NEAR(p[0], want.b, 10) << "B at " << x << "," << y;
            EXPECT_NEAR(p[1], want.g, 4) << "G at " << x << "," << y;
            EXPECT_NEAR(p[2], want.r, 4) << "R at " << x << "," << y;
            EXPECT_EQ(p[3], 255) << "A at " << x << "," << y;
        }
    }
}

TEST(BgraConverter, RefusesADestinationOfAnotherSize) {
    BgraConverter converter;
    const auto frame = quadrantFrame(AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
    for (const auto& [w, h] : {std::pair{width - 1, height}, std::pair{width, height + 1}}) {
        const auto buffer = cv::PixelBuffer::create(w, h);
        ASSERT_TRUE(buffer);
        EXPECT_LT(converter.convert(*frame, *buffer), 0);
        const std::uint8_t* p = buffer->data();
        EXPECT_TRUE(std::all_of(p, p + buffer->dataSize(), [](std::uint8_t b) { return b == 0; }));
    }
}

}  // namespace
}  // namespace orvane::app

// The conversion at the PipeWire boundary: BGRA frames written as BGRA, YUY2 or I420,
// checked pixel by pixel against the BGRA input (limited range, the matrix of the height,
// within a small tolerance), and letterboxed when the negotiated size differs.
#include "camera_fixture.hpp"
#include "pixel_check.hpp"

#include "platform/pipewire/frame_converter.hpp"

#include <random>

namespace orvane::pwtest {
namespace {

using pipewire::FitRect;
using pipewire::FrameLayout;
using pipewire::PixelFormat;

TEST(PipeWireFrameLayout, PlanesArePackedTightlyInOneBlock) {
    struct Case {
        PixelFormat format;
        int width, height;
        FrameLayout expected;
    };
    const std::vector<Case> cases = {
        {PixelFormat::bgra, 1280, 720, {PixelFormat::bgra, 1280, 720, 5120, 0, 0, 0, 3686400}},
        {PixelFormat::yuy2, 1280, 720, {PixelFormat::yuy2, 1280, 720, 2560, 0, 0, 0, 1843200}},
        {PixelFormat::i420, 1280, 720, {PixelFormat::i420, 1280, 720, 1280, 640, 921600, 1152000, 1382400}},
        {PixelFormat::i420, 678, 1280, {PixelFormat::i420, 678, 1280, 678, 339, 867840, 1084800, 1301760}},
        // Odd sizes round the chroma up: 7 × 5 has 4 × 3 chroma samples.
        {PixelFormat::i420, 7, 5, {PixelFormat::i420, 7, 5, 7, 4, 35, 47, 59}},
        {PixelFormat::yuy2, 7, 5, {PixelFormat::yuy2, 7, 5, 16, 0, 0, 0, 80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(pipewire::pixelFormatName(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        EXPECT_EQ(FrameLayout::make(c.format, c.width, c.height), c.expected);
    }
}

TEST(PipeWireFrameLayout, ThePictureIsFittedWholeAndCentred) {
    struct Case {
        int sw, sh, tw, th;
        FitRect expected;
    };
    const std::vector<Case> cases = {
        {1280, 720, 1280, 720, {0, 0, 1280, 720}},
        {1920, 1080, 1280, 720, {0, 0, 1280, 720}},     // same aspect: scaled, no bars
        {1280, 960, 1280, 720, {160, 0, 960, 720}},     // 4:3 into 16:9: bars left and right
        {720, 1280, 1280, 720, {437, 0, 405, 720}},     // portrait into landscape
        {1920, 1080, 1280, 960, {0, 120, 1280, 720}},   // 16:9 into 4:3: bars above and below
        {1280, 678, 1280, 720, {0, 21, 1280, 678}},
        {8192, 1, 64, 64, {0, 31, 64, 1}},              // never thinner than a row
        {0, 720, 1280, 720, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " into " + std::to_string(c.tw) + "x" +
                     std::to_string(c.th));
        EXPECT_EQ(pipewire::letterboxFit(c.sw, c.sh, c.tw, c.th), c.expected);
    }
}

std::shared_ptr<cv::PixelBuffer> patternBuffer(int width, int height) {
    auto buffer = cv::PixelBuffer::create(width, height);
    paintPattern(*buffer);
    return buffer;
}

pipewire::BgraView view(const cv::PixelBuffer& b) { return {b.data(), b.width(), b.height(), b.bytesPerRow()}; }

TEST(PipeWireFrameConverter, BgraOfTheSameSizeIsTheSameBytesWithoutRowPadding) {
    // 10 pixels are 40 bytes; the buffer's rows are 64.
    auto source = cv::PixelBuffer::create(10, 3);
    ASSERT_EQ(source->bytesPerRow(), 64u);
    std::mt19937 random(5);
    for (std::size_t i = 0; i < source->dataSize(); ++i) source->baseAddress()[i] = std::uint8_t(random());
    const auto layout = FrameLayout::make(PixelFormat::bgra, 10, 3);
    std::vector<std::uint8_t> out(layout.size, 0xEE);
    pipewire::FrameConverter converter;
    ASSERT_TRUE(converter.convert(view(*source), layout, out.data()));
    for (int y = 0; y < 3; ++y) {
        const auto* row = source->data() + std::size_t(y) * source->bytesPerRow();
        EXPECT_TRUE(std::equal(row, row + 40, out.begin() + y * 40)) << "row " << y;
    }
}

// The bars (reversed in the lower half, so rows and chroma rows both matter) in each
// format: every pixel where its chroma pair or block lies within one bar.
// Heights on both sides of each matrix boundary: BT.601 to 576 rows, BT.709 to 2159, then BT.2020.
TEST(PipeWireFrameConverter, EveryFormatCarriesTheColoursOfTheBgraInput) {
    EXPECT_EQ(pipewire::yuvMatrixFor(576), pipewire::YuvMatrix::bt601);
    EXPECT_EQ(pipewire::yuvMatrixFor(577), pipewire::YuvMatrix::bt709);
    EXPECT_EQ(pipewire::yuvMatrixFor(2159), pipewire::YuvMatrix::bt709);
    EXPECT_EQ(pipewire::yuvMatrixFor(2160), pipewire::YuvMatrix::bt2020);
    constexpr int width = 128;  // bars 16 pixels wide
    for (int height : {16, 576, 720, 2160})
    for (auto format : {PixelFormat::bgra, PixelFormat::yuy2, PixelFormat::i420}) {
        auto source = patternBuffer(width, height);
        SCOPED_TRACE(std::string(pipewire::pixelFormatName(format)) + " height " + std::to_string(height));
        const auto layout = FrameLayout::make(format, width, height);
        std::vector<std::uint8_t> out(layout.size);
        pipewire::FrameConverter converter;
        ASSERT_TRUE(converter.convert(view(*source), layout, out.data()));
        int failures = 0;
        for (int y = 0; y < height && failures < 5; ++y)
            for (int x = 0; x < width && failures < 5; ++x) {
                auto check = pixelIs(layout, out.data(), x, y, patternAt(x, y, width, height));
                if (!check) {
                    ADD_FAILURE() << check.message();
                    ++failures;
                }
            }
    }
}

// A frame of another size: scaled into the fitted rectangle, opaque black around it.
TEST(PipeWireFrameConverter, AnotherSizeIsLetterboxedIntoTheNegotiatedOne) {
    // 4:3 quadrants into 16:9 at half size: the picture is 480 × 360 at x 80.
    auto source = cv::PixelBuffer::create(1280, 960);
    const Colour quadrant[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (int y = 0; y < 960; ++y)
        for (int x = 0; x < 1280; ++x) {
            const Colour& c = quadrant[(y >= 480 ? 2 : 0) + (x >= 640 ? 1 : 0)];
            auto* p = source->baseAddress() + std::size_t(y) * source->bytesPerRow() + std::size_t(x) * 4;
            p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = 255;
        }
    const Colour black{0, 0, 0};
    struct Point {
        int x, y;
        Colour colour;
    };
    const std::vector<Point> points = {
        {0, 0, black},          {79, 200, black},       {560, 200, black},       {639, 359, black},
        {200, 90, quadrant[0]}, {440, 90, quadrant[1]}, {200, 270, quadrant[2]}, {440, 270, quadrant[3]},
    };
    for (auto format : {PixelFormat::bgra, PixelFormat::yuy2, PixelFormat::i420}) {
        SCOPED_TRACE(std::string(pipewire::pixelFormatName(format)));
        const auto layout = FrameLayout::make(format, 640, 360);
        std::vector<std::uint8_t> out(layout.size, 0x55);
        pipewire::FrameConverter converter;
        ASSERT_TRUE(converter.convert(view(*source), layout, out.data()));
        for (const auto& p : points) EXPECT_TRUE(pixelIs(layout, out.data(), p.x, p.y, p.colour));
        if (format == PixelFormat::bgra) {
            EXPECT_EQ(out[3], 255);  // the bars are opaque
        }
        // The converter keeps its scratch frame: a second, smaller frame is letterboxed afresh.
        auto small = cv::PixelBuffer::create(320, 240);
        for (int y = 0; y < 240; ++y) std::memset(small->baseAddress() + std::size_t(y) * small->bytesPerRow(), 0xFF, 320 * 4);
        ASSERT_TRUE(converter.convert(view(*small), layout, out.data()));
        EXPECT_TRUE(pixelIs(layout, out.data(), 320, 180, {255, 255, 255}));
        EXPECT_TRUE(pixelIs(layout, out.data(), 20, 180, black));
    }
}

// Geometry that would overflow the libraries' int strides is refused before they see it.
TEST(PipeWireFrameConverter, AnEmptySourceOrOneBeyondIntArithmeticIsRefused) {
    const auto layout = FrameLayout::make(PixelFormat::i420, 64, 64);
    std::vector<std::uint8_t> out(layout.size);
    std::vector<std::uint8_t> pixels(64 * 4);
    const std::vector<pipewire::BgraView> refused = {
        {},
        {pixels.data(), 64, 64, std::size_t(1) << 31},        // a stride above INT_MAX
        {pixels.data(), 64, 64, 100},                          // rows shorter than 4 × width
        {pixels.data(), 64, 1 << 20, std::size_t(1) << 12},    // 4 GiB in all
    };
    for (auto format : {PixelFormat::bgra, PixelFormat::yuy2, PixelFormat::i420}) {
        const auto l = FrameLayout::make(format, 64, 64);
        std::vector<std::uint8_t> target(l.size);
        pipewire::FrameConverter converter;
        for (const auto& v : refused) EXPECT_FALSE(converter.convert(v, l, target.data())) << v.bytesPerRow;
    }
}

}  // namespace
}  // namespace orvane::pwtest

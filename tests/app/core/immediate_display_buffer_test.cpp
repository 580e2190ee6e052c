#include "app/core/immediate_display_buffer.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

TEST(ImmediateDisplayBuffer, CopySharesTheImageKeepsThePresentationTimeAndIsMarked) {
    auto image = cv::PixelBuffer::create(8, 4);
    ASSERT_TRUE(image);
    auto original = cm::SampleBuffer::make(image, cm::SampleTimingInfo{cm::MediaTime::make(1, 30),
                                                                      cm::MediaTime::make(900, 600),
                                                                      cm::MediaTime::make(3, 2)});
    ASSERT_TRUE(original);

    auto copy = ImmediateDisplayBuffer::copy(original);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, original);
    EXPECT_EQ(copy->imageBuffer(), original->imageBuffer());  // the same picture, not a copy of it
    EXPECT_EQ(copy->formatDescription(), original->formatDescription());
    EXPECT_EQ(copy->timing(), (cm::SampleTimingInfo{cm::MediaTime::invalid(), cm::MediaTime::make(900, 600),
                                                    cm::MediaTime::invalid()}));
    EXPECT_EQ(copy->sampleAttachmentValue<bool>(cm::keys::displayImmediately), true);
    EXPECT_EQ(original->sampleAttachment(cm::keys::displayImmediately), std::nullopt);  // the source is untouched
}

TEST(ImmediateDisplayBuffer, NoBufferGivesNoCopyAndMarkSetsTheAttachment) {
    EXPECT_EQ(ImmediateDisplayBuffer::copy(nullptr), nullptr);

    auto buffer = cm::SampleBuffer::make(cv::PixelBuffer::create(2, 2), cm::SampleTimingInfo{});
    ASSERT_TRUE(buffer);
    ImmediateDisplayBuffer::mark(*buffer);
    EXPECT_EQ(buffer->sampleAttachmentValue<bool>(cm::keys::displayImmediately), true);
}

}  // namespace
}  // namespace orvane::app

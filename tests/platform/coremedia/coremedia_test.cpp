#include "platform/coremedia/format_description.hpp"
#include "platform/coremedia/host_time.hpp"
#include "platform/coremedia/media_time.hpp"
#include "platform/coremedia/sample_buffer.hpp"
#include "platform/coremedia/simple_queue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <time.h>

namespace orvane {
namespace {

TEST(MediaTime, ValueOverTimescale) {
    EXPECT_DOUBLE_EQ(cm::MediaTime::make(1, 30).seconds(), 1.0 / 30);
    EXPECT_TRUE(cm::MediaTime::make(900, 600).valid);
    EXPECT_FALSE(cm::MediaTime::make(1, 0).valid);
    EXPECT_FALSE(cm::MediaTime::make(1, -30).valid);
    EXPECT_TRUE(std::isnan(cm::MediaTime::invalid().seconds()));
    EXPECT_EQ(cm::MediaTime::make(1, 0), cm::MediaTime::invalid());
}

TEST(HostTime, IsTheMonotonicClockInNanoseconds) {
    timespec before{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    auto a = cm::hostTimeNanos();
    auto b = cm::hostTimeNanos();
    EXPECT_LE(a, b);
    auto beforeNs = std::uint64_t(before.tv_sec) * 1'000'000'000u + std::uint64_t(before.tv_nsec);
    EXPECT_GE(a, beforeNs);
    EXPECT_LT(a - beforeNs, 1'000'000'000u);
    auto t = cm::hostTime();
    EXPECT_EQ(t.timescale, 1'000'000'000);
    EXPECT_GE(std::uint64_t(t.value), b);
}

cm::SampleTimingInfo timing() {
    return {cm::MediaTime::make(1, 30), cm::MediaTime::make(45, 30), cm::MediaTime::invalid()};
}

TEST(SampleBuffer, SharesItsImageAndRefusesADescriptionThatDoesNotFit) {
    auto image = cv::PixelBuffer::create(7, 3);
    auto description = cm::VideoFormatDescription::forImageBuffer(*image);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->pixelFormat, cv::pixelFormat32BGRA);
    EXPECT_EQ(description->dimensions, (cm::VideoDimensions{7, 3}));

    auto sample = cm::SampleBuffer::make(image, *description, timing());
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->imageBuffer().get(), image.get());  // the same pixels, no copy
    EXPECT_EQ(sample->timing(), timing());
    EXPECT_DOUBLE_EQ(sample->presentationTimeStamp().seconds(), 1.5);

    EXPECT_FALSE(cm::SampleBuffer::make(image, *cm::VideoFormatDescription::make(cv::pixelFormat32BGRA, 8, 3), timing()));
    EXPECT_FALSE(cm::SampleBuffer::make(image, *cm::VideoFormatDescription::make(cv::fourCharCode("420v"), 7, 3), timing()));
    EXPECT_FALSE(cm::SampleBuffer::make(nullptr, timing()));
    EXPECT_FALSE(cm::VideoFormatDescription::make(cv::pixelFormat32BGRA, 0, 3));
}

TEST(SampleBuffer, BufferAndSampleAttachmentsAreSeparateAndTyped) {
    auto sample = cm::SampleBuffer::make(cv::PixelBuffer::create(4, 4), timing());
    ASSERT_TRUE(sample);
    sample->setAttachment(cm::keys::sequenceNumber, std::uint64_t(7), cm::AttachmentMode::shouldPropagate);
    EXPECT_EQ(sample->attachmentValue<std::uint64_t>(cm::keys::sequenceNumber), 7u);
    EXPECT_EQ(sample->attachmentValue<bool>(cm::keys::sequenceNumber), std::nullopt);  // another type
    EXPECT_EQ(sample->getAttachment(cm::keys::sequenceNumber)->mode, cm::AttachmentMode::shouldPropagate);
    sample->setAttachment(cm::keys::sequenceNumber, std::uint64_t(8), cm::AttachmentMode::shouldPropagate);
    EXPECT_EQ(sample->attachmentValue<std::uint64_t>(cm::keys::sequenceNumber), 8u);

    sample->setSampleAttachment(cm::keys::displayImmediately, true);
    EXPECT_EQ(sample->sampleAttachmentValue<bool>(cm::keys::displayImmediately), true);
    EXPECT_EQ(sample->attachmentValue<bool>(cm::keys::displayImmediately), std::nullopt);
    EXPECT_EQ(sample->sampleAttachmentValue<std::uint64_t>(cm::keys::sequenceNumber), std::nullopt);
    EXPECT_EQ(sample->attachments().size(), 1u);
    EXPECT_EQ(sample->sampleAttachments().size(), 1u);

    sample->removeAttachment(cm::keys::sequenceNumber);
    EXPECT_EQ(sample->getAttachment(cm::keys::sequenceNumber), std::nullopt);
}

TEST(SimpleQueue, HoldsUpToCapacityAndGivesRefusedEntriesBack) {
    cm::SimpleQueue queue(8);
    EXPECT_EQ(queue.getCapacity(), 8);
    std::vector<cm::SampleBufferRef> samples;
    for (int i = 0; i < 10; ++i) samples.push_back(cm::SampleBuffer::make(cv::PixelBuffer::create(2, 2), timing()));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(queue.enqueue(samples[i]), i < 8 ? cm::SimpleQueue::ok : cm::SimpleQueue::queueFull) << i;
    EXPECT_EQ(queue.getCount(), 8);
    EXPECT_EQ(samples[9].use_count(), 1);  // the refused one is not kept
    EXPECT_EQ(samples[0].use_count(), 2);  // the queue holds one reference

    EXPECT_EQ(queue.head(), samples[0]);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(queue.dequeue(), samples[i]);
    EXPECT_EQ(queue.dequeue(), nullptr);
    EXPECT_EQ(samples[0].use_count(), 1);

    EXPECT_EQ(queue.enqueue(nullptr), cm::SimpleQueue::noElement);
    queue.invalidate();
    EXPECT_TRUE(queue.isInvalidated());
    EXPECT_EQ(queue.enqueue(samples[0]), cm::SimpleQueue::queueInvalidated);
    EXPECT_EQ(queue.getCount(), 0);
}

}  // namespace
}  // namespace orvane

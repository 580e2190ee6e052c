// The decoder's media path against bare libavcodec on the same 1080p stream, measured in
// the same run. Prints "decode+convert/raw 1080p <variant>: <ratio>" for a stream with
// wavefronts (slice threads) and one without (frame threads); the target is at least 0.9.
//
// decode+convert: VideoDecoder over FfmpegHevcSession, fed on this thread as the UI
// thread feeds it (check, one copy, Annex-B rewrite, queue), decoded on the session's
// thread, converted to pooled BGRA and wrapped as sample buffers; a frame counts when
// onFrame has it. raw: one libavcodec hevc context with the same threading, packets
// straight from the Annex-B stream, frames received and dropped.
//
// The stream, 30 frames played over and over, is made at start with libx265 from the
// tests' pattern with film grain, so it carries about the bits per frame a phone
// camera's would at 1080p (about 27 KiB per access unit, 6.5 Mbit/s at 30 fps).

#include "app/core/ffmpeg_hevc_session.hpp"
#include "app/core/hevc_format.hpp"
#include "app/core/hevc_threading.hpp"
#include "app/core/video_decoder.hpp"
#include "tests/app/core/hevc_fixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace orvane;
using namespace orvane::app;

constexpr double minSeconds = 0.3;
constexpr int repetitions = 3;
constexpr int frameCount = 30;

fixtures::HevcFixture makeStream(bool wavefronts) {
    fixtures::HevcFixtureOptions options;
    options.width = 1920;
    options.height = 1080;
    options.frames = frameCount;
    options.keyframeInterval = frameCount;  // one keyframe: each pass starts on it
    options.wavefronts = wavefronts;
    options.preset = "ultrafast";
    options.crf = 22;
    options.grain = 6;
    return fixtures::makeHevcFixture(options);
}

// Both streams, encoded side by side before any timing.
const fixtures::HevcFixture& stream(bool wavefronts) {
    static const std::pair<fixtures::HevcFixture, fixtures::HevcFixture> made = [] {
        auto plain = std::async(std::launch::async, makeStream, false);
        fixtures::HevcFixture withWavefronts = makeStream(true);
        std::pair<fixtures::HevcFixture, fixtures::HevcFixture> both{std::move(withWavefronts), plain.get()};
        for (const auto* fixture : {&both.first, &both.second}) {
            std::size_t bytes = 0;
            for (const auto& frame : fixture->frames) bytes += frame.nalUnits.size();
            std::printf("1080p stream %s: %.1f KiB per access unit\n",
                        fixture == &both.first ? "with wavefronts" : "without wavefronts",
                        double(bytes) / frameCount / 1024.0);
        }
        return both;
    }();
    return wavefronts ? made.first : made.second;
}

HevcThreading threadingOf(const fixtures::HevcFixture& fixture) {
    const auto format = std::get<HevcFormat>(HevcFormat::fromParameterSets(fixture.parameterSets));
    return hevcThreading(format.pictureParameterSet(), format.width(), format.height());
}

void decodeAndConvert(benchmark::State& state) {
    const auto& fixture = stream(state.range(0) != 0);
    const HevcThreading threading = threadingOf(fixture);
    const std::size_t lag = threading.type == HevcThreadType::frame ? std::size_t(threading.threadCount - 1) : 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t delivered = 0;
    VideoDecoder decoder;
    decoder.setOnFrame([&](cm::SampleBufferRef frame) {
        benchmark::DoNotOptimize(frame->imageBuffer()->data());
        std::lock_guard lock(mutex);
        ++delivered;
        changed.notify_all();
    });
    decoder.configure(fixture.parameterSets);

    std::size_t submitted = 0;
    std::int64_t pts = 0;
    for (auto _ : state) {
        for (const auto& frame : fixture.frames) {
            link::EncodedVideoFrame next = frame;
            next.ptsValue = pts++;
            decoder.decode(next);
        }
        submitted += fixture.frames.size();
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return delivered + lag >= submitted; })) {
            state.SkipWithError("frames went missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * frameCount);
}

void rawDecode(benchmark::State& state) {
    const auto& fixture = stream(state.range(0) != 0);
    const HevcThreading threading = threadingOf(fixture);
    const auto format = std::get<HevcFormat>(HevcFormat::fromParameterSets(fixture.parameterSets));

    std::vector<HevcPacket> packets;
    for (const auto& frame : fixture.frames)
        packets.push_back(*HevcPacket::fromLengthPrefixed(frame.nalUnits, cm::MediaTime::make(frame.ptsValue, 600), 0));

    const AVCodec* codec = avcodec_find_decoder_by_name("hevc");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    const Bytes& extradata = format.extradata();
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(extradata.begin(), extradata.end(), context->extradata);
    context->extradata_size = int(extradata.size());
    context->thread_type = threading.type == HevcThreadType::slice ? FF_THREAD_SLICE : FF_THREAD_FRAME;
    context->thread_count = threading.threadCount;
    if (threading.lowDelay) context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        state.SkipWithError("hevc decoder did not open");
        avcodec_free_context(&context);
        return;
    }
    AVFrame* picture = av_frame_alloc();
    // Packets are sent as copies, as a demuxer hands out fresh ones.
    AVPacket* packet = av_packet_alloc();
    std::int64_t received = 0;
    for (auto _ : state) {
        for (const HevcPacket& source : packets) {
            av_packet_ref(packet, source.avPacket());
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            while (avcodec_receive_frame(context, picture) == 0) {
                ++received;
                av_frame_unref(picture);
            }
        }
        // The frames the threads still hold, as the pipeline gets them with the next pass.
        avcodec_send_packet(context, nullptr);
        while (avcodec_receive_frame(context, picture) == 0) {
            ++received;
            av_frame_unref(picture);
        }
        avcodec_flush_buffers(context);
    }
    if (received != state.iterations() * frameCount) state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations() * frameCount);
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&context);
}


}  // namespace

int main(int argc, char** argv) {
    stream(true);  // encode before any timing
    for (long wavefronts : {1L, 0L}) {
        // Alternating raw and pipeline runs, so that drifts of the clock reach both alike.
        benchmark::RegisterBenchmark("raw", rawDecode)
            ->Arg(wavefronts)
            ->MinTime(minSeconds)
            ->Repetitions(repetitions)
            ->UseRealTime();
        benchmark::RegisterBenchmark("decode+convert", decodeAndConvert)
            ->Arg(wavefronts)
            ->MinTime(minSeconds)
            ->Repetitions(repetitions)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    orvane::bench::RatioReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    int status = 0;
    for (const auto& [arg, label] : {std::pair{"1", "wavefronts"}, std::pair{"0", "frame threads"}}) {
        const auto raw = reporter.best.find(std::string("raw/") + arg);
        const auto path = reporter.best.find(std::string("decode+convert/") + arg);
        if (raw == reporter.best.end() || path == reporter.best.end() || raw->second <= 0) {
            std::printf("decode+convert/raw 1080p %s: unmeasured\n", label);
            status = 1;
            continue;
        }
        std::printf("decode+convert/raw 1080p %s: %.2f (%.0f against %.0f frames/s)\n", label,
                    path->second / raw->second, path->second, raw->second);
    }
    return status;
}

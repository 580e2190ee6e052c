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
#include "app/core/sink_stream_writer.hpp"
#include "camera-extension/provider_source.hpp"
#include "platform/cmio/bus_client.hpp"
#include "app/core/frame_rotator.hpp"
#include "link/service/link_event.hpp"
#include "platform/coremedia/sample_buffer.hpp"
#include "platform/corevideo/pixel_buffer_pool.hpp"
#include "app/core/hevc_format.hpp"
#include "app/core/hevc_threading.hpp"
#include "app/core/video_decoder.hpp"
#include "tests/app/core/hevc_fixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/ratio_reporter.hpp"
#include "bench/raw_hevc_decoder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::app;

constexpr double minSeconds = 0.3;
constexpr int repetitions = 3;
constexpr int frameCount = 30;

fixtures::HevcFixture makeStream(bool wavefronts, bool uhd) {
    fixtures::HevcFixtureOptions options;
    options.width = uhd ? 3840 : 1920;
    options.height = uhd ? 2160 : 1080;
    options.frames = frameCount;
    options.keyframeInterval = frameCount;  // one keyframe: each pass starts on it
    options.wavefronts = wavefronts;
    options.preset = "ultrafast";
    options.crf = 22;
    options.grain = 6;
    return fixtures::makeHevcFixture(options);
}

// The four streams (1080p and 4K, with and without wavefronts), encoded side by side
// before any timing.
const fixtures::HevcFixture& stream(bool wavefronts, bool uhd = false) {
    static const std::vector<fixtures::HevcFixture> made = [] {
        std::vector<std::future<fixtures::HevcFixture>> jobs;
        for (int i = 0; i < 4; ++i) jobs.push_back(std::async(std::launch::async, makeStream, i % 2 == 0, i >= 2));
        std::vector<fixtures::HevcFixture> all;
        for (int i = 0; i < 4; ++i) {
            all.push_back(jobs[std::size_t(i)].get());
            std::size_t bytes = 0;
            for (const auto& frame : all.back().frames) bytes += frame.nalUnits.size();
            std::printf("%s stream %s: %.1f KiB per access unit\n", i >= 2 ? "4K" : "1080p",
                        i % 2 == 0 ? "with wavefronts" : "without wavefronts", double(bytes) / frameCount / 1024.0);
        }
        return all;
    }();
    return made[std::size_t((uhd ? 2 : 0) + (wavefronts ? 0 : 1))];
}

HevcThreading threadingOf(const fixtures::HevcFixture& fixture) {
    const auto format = std::get<HevcFormat>(HevcFormat::fromParameterSets(fixture.parameterSets));
    return hevcThreading(format.pictureParameterSet(), format.width(), format.height());
}

// range(0): wavefronts; range(1): 4K; range(2): turned a quarter by the rotator.

void decodeAndConvert(benchmark::State& state) {
    const auto& fixture = stream(state.range(0) != 0, state.range(1) != 0);
    const bool turned = state.range(2) != 0;
    const HevcThreading threading = threadingOf(fixture);
    const std::size_t lag = threading.type == HevcThreadType::frame ? std::size_t(threading.threadCount - 1) : 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t delivered = 0;
    auto rotator = FrameRotator::make();
    rotator->setRotation(turned ? OutputRotation::rotatedRight : OutputRotation::upright);
    auto count = [&](cm::SampleBufferRef frame) {
        benchmark::DoNotOptimize(frame->imageBuffer()->data());
        std::lock_guard lock(mutex);
        ++delivered;
        changed.notify_all();
    };
    std::size_t droppedByRotator = 0;
    VideoDecoder decoder;
    decoder.setOnFrame([&](cm::SampleBufferRef frame) {
        if (turned && rotator->isTurningAFrame()) {
            std::lock_guard lock(mutex);
            ++droppedByRotator;
            ++delivered;  // accounted, so the pass ends; reported below
            changed.notify_all();
            return;
        }
        rotator->process(std::move(frame), count);
    });
    decoder.configure(fixture.parameterSets);

    std::size_t submitted = 0;
    std::int64_t pts = 0;
    // As many in flight as keep every stage busy, never more than the decoder's queue
    // takes: it drops past a few frames' worth, as a live camera's decoder should.
    const std::size_t window = lag + 4;
    for (auto _ : state) {
        for (const auto& frame : fixture.frames) {
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::seconds(20), [&] { return submitted < delivered + window; });
            }
            link::EncodedVideoFrame next = frame;
            next.ptsValue = pts++;
            decoder.decode(next);
            std::lock_guard lock(mutex);
            ++submitted;
        }
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return delivered + lag >= submitted; })) {
            state.SkipWithError("frames went missing");
            break;
        }
    }
    // Frames the rotator dropped count as lost.
    state.SetItemsProcessed(state.iterations() * frameCount - std::int64_t(droppedByRotator));
    state.counters["rotator_drops"] = double(droppedByRotator);
}

void rawDecode(benchmark::State& state) {
    const auto& fixture = stream(state.range(0) != 0, state.range(1) != 0);

    std::vector<HevcPacket> packets;
    for (const auto& frame : fixture.frames)
        packets.push_back(*HevcPacket::fromLengthPrefixed(frame.nalUnits, cm::MediaTime::make(frame.ptsValue, 600), 0));

    AVCodecContext* context = orvane::bench::openRawHevcDecoder(fixture);
    if (!context) {
        state.SkipWithError("hevc decoder did not open");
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




// At the camera's pace (60 fps at 1080p, 30 at 4K), raw and measured side in turns of
// one second of video each. Raw: one libavcodec context, the time from sending a packet
// to receiving its picture. Measured: the link's stamp taken when the access unit is
// submitted (where the last byte arrived), through VideoDecoder, FrameRotator and
// SinkStreamWriter::enqueue into the extension's sink stream (the extension's classes
// in this process, on a socket of its own), the time taken right after enqueue. CPU is
// the process's (app side + extension) per second of video.
struct PacedSide {
    std::vector<double> latencies;  // ms
    double cpuSeconds = 0, videoSeconds = 0;
    std::size_t drops = 0, frames = 0;
};

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double percentileOf(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(double(v.size()) * p))];
}

struct CameraBusForBench {
    std::filesystem::path dir;
    std::shared_ptr<extension::OrvaneCamProviderSource> provider;
    cmio::dal::BusClientOptions options;

    CameraBusForBench() {
        char pattern[] = "/tmp/orvane-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        provider = extension::OrvaneCamProviderSource::make();
        cmio::ServiceOptions service;
        service.socketPath = dir / "orvanecam" / "camera-bus.sock";
        cmio::ExtensionProvider::startService(provider->provider(), service);
        options.socketPath = service.socketPath;
    }
    ~CameraBusForBench() {
        provider->provider()->stopService();
        std::filesystem::remove_all(dir);
    }
};

template <typename Submit>
void pace(int frames, double interval, Submit submit) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(interval * i)));
        submit(i);
    }
}

void pacedRaw(const fixtures::HevcFixture& fixture, double interval, int frames, PacedSide& side) {
    AVCodecContext* context = orvane::bench::openRawHevcDecoder(fixture);
    if (!context) return;
    AVFrame* picture = av_frame_alloc();
    const double cpu0 = processCpuSeconds();
    pace(frames, interval, [&](int i) {
        auto packet = HevcPacket::fromLengthPrefixed(fixture.frames[std::size_t(i) % fixture.frames.size()].nalUnits,
                                                     cm::MediaTime::make(i, 600), 0);
        const auto t0 = link::monotonicNanos();
        avcodec_send_packet(context, packet->avPacket());
        while (avcodec_receive_frame(context, picture) == 0) {
            side.latencies.push_back(double(link::monotonicNanos() - t0) / 1e6);
            ++side.frames;
            av_frame_unref(picture);
        }
    });
    side.cpuSeconds += processCpuSeconds() - cpu0;
    side.videoSeconds += frames * interval;
    av_frame_free(&picture);
    avcodec_free_context(&context);
}

struct Road {
    std::mutex mutex;
    PacedSide* side = nullptr;
    std::shared_ptr<FrameRotator> rotator = FrameRotator::make();
    SinkStreamWriter writer;
    VideoDecoder decoder;

    Road(std::shared_ptr<cmio::dal::CameraBus> bus, bool turned) : writer(std::move(bus)) {
        rotator->setRotation(turned ? OutputRotation::rotatedRight : OutputRotation::upright);
        writer.start();
        decoder.setOnFrame([this, turned](cm::SampleBufferRef frame) {
            if (turned && rotator->isTurningAFrame()) {
                std::lock_guard lock(mutex);
                if (side) ++side->drops;
                return;
            }
            // The controller posts this to the UI thread; here the writer has this one caller.
            rotator->process(std::move(frame), [this](cm::SampleBufferRef done) {
                writer.enqueue(done);
                const auto now = link::monotonicNanos();
                const auto stamp = done->sampleAttachmentValue<std::uint64_t>(cm::keys::linkLastByteAt);
                std::lock_guard lock(mutex);
                if (!side || !stamp) return;
                side->latencies.push_back(double(now - *stamp) / 1e6);
                ++side->frames;
            });
        });
    }
};

void pacedRoad(Road& road, const fixtures::HevcFixture& fixture, double interval, int frames, PacedSide& side,
               std::int64_t& pts) {
    {
        std::lock_guard lock(road.mutex);
        road.side = &side;
    }
    const double cpu0 = processCpuSeconds();
    pace(frames, interval, [&](int i) {
        link::EncodedVideoFrame next = fixture.frames[std::size_t(i) % fixture.frames.size()];
        next.ptsValue = pts++;
        road.decoder.decode(next, link::monotonicNanos());
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(interval * 2));  // the last frames' way out
    side.cpuSeconds += processCpuSeconds() - cpu0;
    side.videoSeconds += frames * interval + interval * 2;
    std::lock_guard lock(road.mutex);
    road.side = nullptr;
}

// Milliseconds of one quarter turn by the rotator, frame to completion (median of 30).
double turnMilliseconds(int width, int height) {
    auto pool = cv::PixelBufferPool::create(width, height);
    auto image = pool->createPixelBuffer();
    std::memset(image->baseAddress(), 0x40, image->bytesPerRow() * std::size_t(height));
    const auto sample = cm::SampleBuffer::make(image, cm::SampleTimingInfo{});
    auto rotator = FrameRotator::make();
    rotator->setRotation(OutputRotation::rotatedRight);
    std::vector<double> times;
    for (int i = 0; i < 33; ++i) {
        while (rotator->isTurningAFrame()) std::this_thread::yield();  // the last job's end
        std::promise<void> turned;
        const auto t0 = std::chrono::steady_clock::now();
        rotator->process(sample, [&](cm::SampleBufferRef) { turned.set_value(); });
        turned.get_future().wait();
        if (i >= 3) times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    stream(true);  // encode before any timing
    for (long uhd : {0L, 1L}) {
        for (long wavefronts : {1L, 0L}) {
            // Alternating raw and pipeline runs, so that drifts of the clock reach both alike.
            for (long turned : {0L, 1L}) {
                if (turned && !wavefronts) continue;  // turning is measured on the phone's stream
                benchmark::RegisterBenchmark("raw", rawDecode)
                    ->Args({wavefronts, uhd, 0})
                    ->MinTime(minSeconds)
                    ->Repetitions(repetitions)
                    ->UseRealTime();
                benchmark::RegisterBenchmark("decode+convert", decodeAndConvert)
                    ->Args({wavefronts, uhd, turned})
                    ->MinTime(minSeconds)
                    ->Repetitions(repetitions)
                    ->UseRealTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    orvane::bench::RatioReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    int status = 0;
    std::map<std::string, double> rawRate;
    for (const char* size : {"0", "1"}) {
        for (const auto& [arg, label, turned] : {std::tuple{"1", "wavefronts", "0"}, std::tuple{"0", "frame threads", "0"},
                                                 std::tuple{"1", "wavefronts, turned 90", "1"}}) {
            const std::string rawKey = std::string("raw/") + arg + "/" + size + "/0";
            const auto raw = reporter.best.find(rawKey);
            const auto path = reporter.best.find(std::string("decode+convert/") + arg + "/" + size + "/" + turned);
            const char* resolution = size[0] == '1' ? "4K" : "1080p";
            if (raw == reporter.best.end() || path == reporter.best.end() || raw->second <= 0) {
                std::printf("decode+convert/raw %s %s: unmeasured\n", resolution, label);
                status = 1;
                continue;
            }
            rawRate[std::string(resolution)] = std::max(rawRate[std::string(resolution)], raw->second);
            std::printf("decode+convert/raw %s %s: %.2f (%.0f against %.0f frames/s; target %s)\n", resolution, label,
                        path->second / raw->second, path->second, raw->second, turned[0] == '1' ? "0.8" : "0.9");
        }
    }
    std::printf("rotator quarter turn (%d-row bands, %d stripes): 1080p %.1f ms (target below 8), 4K %.1f ms (target well "
                "below 33)\n",
                FrameRotator::bandRows, FrameRotator::stripes, turnMilliseconds(1920, 1080), turnMilliseconds(3840, 2160));
    CameraBusForBench bus;
    auto busClient = std::make_shared<cmio::dal::BusClient>(bus.options);
    for (const bool uhd : {false, true}) {
        const auto& fixture = stream(true, uhd);
        const double interval = uhd ? 1.0 / 30 : 1.0 / 60;
        const int framesPerTurn = uhd ? 30 : 60;  // one second of video
        for (const bool turned : {false, true}) {
            Road road(busClient, turned);
            road.decoder.configure(fixture.parameterSets);
            std::int64_t pts = 0;
            pacedRoad(road, fixture, interval, framesPerTurn, *std::make_unique<PacedSide>(), pts);  // warm-up
            PacedSide raw, measured;
            for (int turn = 0; turn < 5; ++turn) {
                pacedRaw(fixture, interval, framesPerTurn, raw);
                pacedRoad(road, fixture, interval, framesPerTurn, measured, pts);
            }
            road.decoder.invalidate();
            road.writer.stop();
            const double rawMedian = percentileOf(raw.latencies, 0.5);
            const double budget = turned ? 6 : 3;
            std::printf("latency %s %s, last byte to enqueue: median %.1f ms (raw decode %.1f ms + %.1f; target + %.0f), "
                        "p99 %.1f ms (raw %.1f; target %.1f); %zu frames, %zu dropped by the rotator\n",
                        uhd ? "4K30" : "1080p60", turned ? "turned 90" : "upright", percentileOf(measured.latencies, 0.5),
                        rawMedian, percentileOf(measured.latencies, 0.5) - rawMedian, budget,
                        percentileOf(measured.latencies, 0.99), percentileOf(raw.latencies, 0.99), interval * 1000,
                        measured.frames, measured.drops);
            std::printf("cpu %s %s: %.2f cores against raw decode %.2f (%.2fx; target at most 1.05x)\n",
                        uhd ? "4K30" : "1080p60", turned ? "turned 90" : "upright",
                        measured.cpuSeconds / measured.videoSeconds, raw.cpuSeconds / raw.videoSeconds,
                        (measured.cpuSeconds / measured.videoSeconds) / (raw.cpuSeconds / raw.videoSeconds));
        }
    }
    return status;
}

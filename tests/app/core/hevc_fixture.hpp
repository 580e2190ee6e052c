#pragma once
// A small HEVC stream made at run time with libx265 (through libavcodec), in the form the
// phone sends it: the VPS, SPS and PPS of a videoFormat frame and access units of 4-byte
// length-prefixed NAL units with presentation times. The pictures come from a known
// pattern, kept beside the stream, so decoded pixels can be compared to their source.
//
// The pattern: eight flat colour bars over the top two thirds, a grey ramp below, and a
// white square that moves 16 pixels to the right on each frame, so every frame differs
// and a frame shown in the wrong place is noticed.

#include "link/video_payloads.hpp"
#include "platform/bytes.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::fixtures {

struct HevcFixtureOptions {
    int width = 320;
    int height = 180;
    int frames = 8;
    int bitDepth = 8;         // 8 (Main) or 10 (Main10)
    bool wavefronts = true;   // x265's wpp; off gives a PPS without entropy coding sync
    int keyframeInterval = 30;
    std::int64_t firstPts = 900;
    std::int32_t ptsTimescale = 600;
    std::int64_t ptsStep = 20;  // 30 fps at timescale 600
    std::string preset = "veryfast";
    int crf = 12;
    // Film grain: each pixel moved by up to ± this much, differently in every frame, so
    // the stream carries the bits a camera's would (the bare pattern codes to almost
    // nothing). The source pictures keep the grain.
    int grain = 0;
};

struct HevcFixture {
    int width = 0;
    int height = 0;
    std::vector<Bytes> parameterSets;              // VPS, SPS, PPS, as a videoFormat frame carries them
    std::vector<link::EncodedVideoFrame> frames;   // in decode order, which is presentation order (no B-frames)
    std::vector<Bytes> pictures;                   // the source of each frame, BGRA, rows of width × 4 bytes
};

// Throws std::runtime_error when the encoder is missing or fails.
HevcFixture makeHevcFixture(const HevcFixtureOptions& options = {});
// The default 320 × 180, 8-frame fixture of that bit depth, with or without wavefronts,
// made once per process.
const HevcFixture& smallHevcFixture(int bitDepth, bool wavefronts);

// The pattern's picture number index, BGRA, rows of width × 4 bytes.
Bytes testPicture(int width, int height, int index);

// The NAL units of an Annex-B byte stream (3- or 4-byte start codes), without start codes.
std::vector<ByteView> splitAnnexB(ByteView stream);
// Each NAL unit behind its length as a 4-byte big-endian integer.
Bytes lengthPrefixed(const std::vector<ByteView>& nalUnits);

// How far two BGRA pictures of one size lie apart in their colour channels (alpha not
// counted).
struct BgraDifference {
    double meanAbsolute = 0;
    int maxAbsolute = 0;
};
BgraDifference bgraDifference(const std::uint8_t* a, std::size_t aBytesPerRow, const std::uint8_t* b,
                              std::size_t bBytesPerRow, int width, int height);

}  // namespace orvane::fixtures

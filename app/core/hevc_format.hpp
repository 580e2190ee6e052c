#pragma once
// The HEVC stream's format as the phone announces it: its parameter sets, checked and
// joined into the Annex-B extradata a decoder opens with, and the picture size, chroma
// format and bit depth read from the sequence parameter set.
//
// The parameter sets come straight from the peer, so every reader here is bounds-checked
// and gives up on anything it does not understand.

#include "platform/bytes.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace orvane::app {

namespace hevc {

// NAL unit types this code looks at.
inline constexpr int nalTypeVps = 32;
inline constexpr int nalTypeSps = 33;
inline constexpr int nalTypePps = 34;

// The NAL unit type of the first header byte (bits 1 to 6).
constexpr int nalUnitType(std::uint8_t firstHeaderByte) { return (firstHeaderByte >> 1) & 0x3F; }
// Types 16 to 23: an access unit holding one can be decoded without earlier pictures.
constexpr bool isRandomAccessType(int nalType) { return nalType >= 16 && nalType <= 23; }

// The payload bytes with every emulation-prevention byte (the 03 of 00 00 03) removed.
Bytes unescapeRbsp(ByteView escaped);

// Reads bits, Exp-Golomb codes included, from the front of an unescaped payload. Every
// read past the end, and every code longer than 32 bits, puts the reader into a failed
// state in which reads give 0; callers check ok() once at the end.
class BitReader {
public:
    explicit BitReader(ByteView bytes) : bytes_(bytes) {}

    std::uint32_t bits(int count);  // count 0 to 32
    bool flag() { return bits(1) != 0; }
    std::uint32_t ue();
    std::int32_t se();
    void skip(int count);

    bool ok() const { return ok_; }

private:
    ByteView bytes_;
    std::size_t position_ = 0;  // in bits
    bool ok_ = true;
};

}  // namespace hevc

// The failures of HevcFormat::fromParameterSets: our own negative numbers.
namespace hevc_format_status {
inline constexpr std::int32_t invalidParameterSet = -12710;   // an empty set or one with the forbidden bit set
inline constexpr std::int32_t missingParameterSet = -12711;   // no VPS, SPS or PPS among the sets
inline constexpr std::int32_t unreadableSequenceSet = -12712; // the first SPS does not parse to a picture size
}  // namespace hevc_format_status

class HevcFormat {
public:
    // Every set non-empty with the forbidden bit 0; a VPS, an SPS and a PPS (NAL types 32,
    // 33, 34) among them; the first SPS readable up to its bit depths. Otherwise one of
    // hevc_format_status.
    static std::variant<HevcFormat, std::int32_t> fromParameterSets(const std::vector<Bytes>& sets);

    // The sets, in the order given.
    const std::vector<Bytes>& parameterSets() const { return sets_; }
    // Each set behind a 00 00 00 01 start code, in order.
    const Bytes& extradata() const { return extradata_; }
    // The first picture parameter set, NAL header included.
    ByteView pictureParameterSet() const { return sets_[ppsIndex_]; }

    // The picture size after the SPS conformance window: what a decoder delivers.
    int width() const { return width_; }
    int height() const { return height_; }
    // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4.
    int chromaFormat() const { return chromaFormat_; }
    int bitDepth() const { return bitDepth_; }

    bool operator==(const HevcFormat&) const = default;

private:
    HevcFormat() = default;

    std::vector<Bytes> sets_;
    Bytes extradata_;
    std::size_t ppsIndex_ = 0;
    int width_ = 0;
    int height_ = 0;
    int chromaFormat_ = 0;
    int bitDepth_ = 0;
};

}  // namespace orvane::app

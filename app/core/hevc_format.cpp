#include "app/core/hevc_format.hpp"

namespace orvane::app {

namespace hevc {

Bytes unescapeRbsp(ByteView escaped) {
    Bytes out;
    out.reserve(escaped.size());
    int zeros = 0;
    for (const std::uint8_t b : escaped) {
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::uint32_t BitReader::bits(int count) {
    if (!ok_ || count < 0 || count > 32) {
        ok_ = false;
        return 0;
    }
    if (std::size_t(count) > bytes_.size() * 8 - position_) {
        ok_ = false;
        return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
        const std::uint8_t byte = bytes_[position_ / 8];
        value = value << 1 | ((byte >> (7 - position_ % 8)) & 1);
    }
    return static_cast<std::uint32_t>(value);
}

void BitReader::skip(int count) {
    while (count > 32 && ok_) {
        bits(32);
        count -= 32;
    }
    bits(count);
}

std::uint32_t BitReader::ue() {
    int leadingZeros = 0;
    while (ok_ && bits(1) == 0) {
        if (++leadingZeros > 31) {
            ok_ = false;
            return 0;
        }
    }
    if (!ok_) return 0;
    const std::uint64_t value = (std::uint64_t{1} << leadingZeros) - 1 + bits(leadingZeros);
    return ok_ ? static_cast<std::uint32_t>(value) : 0;
}

std::int32_t BitReader::se() {
    const std::uint32_t code = ue();
    // 1, 2, 3, 4 … map to 1, -1, 2, -2 …
    const auto magnitude = static_cast<std::int64_t>((std::uint64_t{code} + 1) / 2);
    return static_cast<std::int32_t>(code % 2 == 1 ? magnitude : -magnitude);
}

}  // namespace hevc

namespace {

struct SequenceFacts {
    int width = 0;
    int height = 0;
    int chromaFormat = 0;
    int bitDepth = 0;
};

void skipProfileTierLevel(hevc::BitReader& r, int maxSubLayersMinus1) {
    r.skip(88);  // general profile space, tier, profile, compatibility and constraint flags
    r.skip(8);   // general_level_idc
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.flag();
        levelPresent[i] = r.flag();
    }
    if (maxSubLayersMinus1 > 0) {
        for (int i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
    }
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
}

// Reads an SPS NAL unit (header included) up to its bit depths.
std::optional<SequenceFacts> readSequenceParameterSet(ByteView sps) {
    if (sps.size() < 3) return std::nullopt;
    const Bytes rbsp = hevc::unescapeRbsp(sps.subspan(2));
    hevc::BitReader r(rbsp);
    r.skip(4);  // sps_video_parameter_set_id
    const auto maxSubLayersMinus1 = static_cast<int>(r.bits(3));
    if (maxSubLayersMinus1 > 6) return std::nullopt;
    r.skip(1);  // sps_temporal_id_nesting_flag
    skipProfileTierLevel(r, maxSubLayersMinus1);
    if (r.ue() > 15) return std::nullopt;  // sps_seq_parameter_set_id
    const std::uint32_t chromaFormat = r.ue();
    if (chromaFormat > 3) return std::nullopt;
    bool separateColourPlanes = false;
    if (chromaFormat == 3) separateColourPlanes = r.flag();
    const std::int64_t codedWidth = r.ue();
    const std::int64_t codedHeight = r.ue();
    std::int64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.flag()) {  // conformance_window_flag
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    const std::uint32_t bitDepthLumaMinus8 = r.ue();
    r.ue();  // bit_depth_chroma_minus8
    if (!r.ok() || bitDepthLumaMinus8 > 8) return std::nullopt;

    const int chromaArray = separateColourPlanes ? 0 : static_cast<int>(chromaFormat);
    const std::int64_t subWidth = chromaArray == 1 || chromaArray == 2 ? 2 : 1;
    const std::int64_t subHeight = chromaArray == 1 ? 2 : 1;
    const std::int64_t width = codedWidth - subWidth * (cropLeft + cropRight);
    const std::int64_t height = codedHeight - subHeight * (cropTop + cropBottom);
    // 16888 is the largest side any HEVC level allows.
    if (width <= 0 || height <= 0 || codedWidth > 16888 || codedHeight > 16888) return std::nullopt;
    return SequenceFacts{static_cast<int>(width), static_cast<int>(height), static_cast<int>(chromaFormat),
                         static_cast<int>(bitDepthLumaMinus8) + 8};
}

}  // namespace

std::variant<HevcFormat, std::int32_t> HevcFormat::fromParameterSets(const std::vector<Bytes>& sets) {
    std::optional<std::size_t> vps, sps, pps;
    std::size_t total = 0;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const Bytes& set = sets[i];
        if (set.empty() || (set[0] & 0x80) != 0) return hevc_format_status::invalidParameterSet;
        const int type = hevc::nalUnitType(set[0]);
        if (type == hevc::nalTypeVps && !vps) vps = i;
        if (type == hevc::nalTypeSps && !sps) sps = i;
        if (type == hevc::nalTypePps && !pps) pps = i;
        total += 4 + set.size();
    }
    if (!vps || !sps || !pps) return hevc_format_status::missingParameterSet;
    const auto facts = readSequenceParameterSet(sets[*sps]);
    if (!facts) return hevc_format_status::unreadableSequenceSet;

    HevcFormat format;
    format.sets_ = sets;
    format.extradata_.reserve(total);
    for (const Bytes& set : sets) {
        format.extradata_.insert(format.extradata_.end(), {0x00, 0x00, 0x00, 0x01});
        format.extradata_.insert(format.extradata_.end(), set.begin(), set.end());
    }
    format.ppsIndex_ = *pps;
    format.width_ = facts->width;
    format.height_ = facts->height;
    format.chromaFormat_ = facts->chromaFormat;
    format.bitDepth_ = facts->bitDepth;
    return format;
}

}  // namespace orvane::app

#include "app/core/hevc_threading.hpp"

#include "app/core/hevc_format.hpp"

namespace orvane::app {

std::optional<PpsParallelism> ppsParallelism(ByteView pps) {
    if (pps.size() < 3) return std::nullopt;
    const Bytes rbsp = hevc::unescapeRbsp(pps.subspan(2));
    hevc::BitReader r(rbsp);
    if (r.ue() > 63) return std::nullopt;  // pps_pic_parameter_set_id
    if (r.ue() > 15) return std::nullopt;  // pps_seq_parameter_set_id
    r.skip(1);                             // dependent_slice_segments_enabled_flag
    r.skip(1);                             // output_flag_present_flag
    r.skip(3);                             // num_extra_slice_header_bits
    r.skip(1);                             // sign_data_hiding_enabled_flag
    r.skip(1);                             // cabac_init_present_flag
    r.ue();                                // num_ref_idx_l0_default_active_minus1
    r.ue();                                // num_ref_idx_l1_default_active_minus1
    r.se();                                // init_qp_minus26
    r.skip(1);                             // constrained_intra_pred_flag
    r.skip(1);                             // transform_skip_enabled_flag
    if (r.flag()) r.ue();                  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
    r.se();                                // pps_cb_qp_offset
    r.se();                                // pps_cr_qp_offset
    r.skip(1);                             // pps_slice_chroma_qp_offsets_present_flag
    r.skip(1);                             // weighted_pred_flag
    r.skip(1);                             // weighted_bipred_flag
    r.skip(1);                             // transquant_bypass_enabled_flag
    PpsParallelism parallelism;
    parallelism.tiles = r.flag();
    parallelism.wavefronts = r.flag();
    if (!r.ok()) return std::nullopt;
    return parallelism;
}

HevcThreading hevcThreading(ByteView pps, int width, int height) {
    const bool small = static_cast<long long>(width) * height <= hevcThreadingSmallPictureLimit;
    const PpsParallelism parallelism = ppsParallelism(pps).value_or(PpsParallelism{});
    if (parallelism.tiles || parallelism.wavefronts) return {HevcThreadType::slice, small ? 4 : 8, true};
    return {HevcThreadType::frame, small ? 2 : 4, false};
}

}  // namespace orvane::app

/*
 * Divides each row by its root mean square and scales it by the weight. Both public forwards turn
 * their arguments into row views and hand them to one shared loop, which passes over each row
 * twice: once to sum the squares, once to write the result.
 */
#include "engine/cpu/normalization/rms_norm.h"

#include <cmath>
#include <vector>

#include "engine/cpu/normalization/norm_common.h"
#include "engine/cpu/normalization/norm_kernels.h"

namespace vemrix {

namespace {

void rms_norm_rows(const norm_detail::Rows2D& in, const norm_detail::Rows2D& out,
                   const RMSNorm& n) {
    const size_t h = in.cols;
    if (h == 0) invariant_stop("RMSNorm over an empty last axis");
    std::vector<float> ws;
    const float* w = norm_detail::param_row(n.weight, h, ws, "RMSNorm weight");
    const float hf = static_cast<float>(h);
    for (size_t r = 0; r < in.rows; ++r) {
        const float* x = in.row(r);
        const float ms = norm_kernels::sum_squares(x, h) / hf;
        // Because eps is added under the root, a positive eps keeps the divisor of an all-zero row
        // above zero. With eps 0, the row (3, 4) gives 25 / 2 = 12.5 and a divisor of about 3.54.
        const float rms = std::sqrt(ms + n.eps);
        norm_kernels::rms_norm_row(x, h, rms, w, out.row(r));
    }
}

}  // namespace

ArrayF32 RMSNorm::forward(const ArrayF32& x) const {
    if (x.ndim() != 3) invariant_stop("RMSNorm::forward expects [batch, seq, hidden]");
    const size_t bsz = x.dim(0), seq = x.dim(1), h = x.dim(2);
    if (h == 0) invariant_stop("RMSNorm over an empty last axis");
    // The row views below step by h, so the values must be contiguous and row-major.
    const ArrayF32 xs = x.as_standard_layout();
    ArrayF32 out = ArrayF32::uninit({bsz, seq, h});
    const size_t rows = bsz * seq;
    rms_norm_rows({xs.data(), static_cast<ptrdiff_t>(h), rows, h},
                  {out.data(), static_cast<ptrdiff_t>(h), rows, h}, *this);
    return out;
}

void RMSNorm::forward_into(const ArrayF32& x, const ArrayF32& out) const {
    ArrayF32 keep;
    const auto in = norm_detail::input_rows(x, keep);
    const auto o = norm_detail::output_rows(out, in.rows, in.cols);
    rms_norm_rows(in, o, *this);
}

}  // namespace vemrix

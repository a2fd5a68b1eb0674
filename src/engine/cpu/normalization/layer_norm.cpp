/*
 * Normalizes each row by its own mean and population variance, then scales and shifts it. forward
 * and forward_into only turn their arguments into row views and share layer_norm_rows, which takes
 * the squared deviations from the Welford kernel and the mean from a separate vector sum.
 * forward_2d_noalloc checks its views and runs plain scalar passes with no scratch buffers, so its
 * last bits can differ from the other two.
 */
#include "engine/cpu/normalization/layer_norm.h"

#include <cmath>
#include <vector>

#include "engine/cpu/normalization/norm_common.h"
#include "engine/cpu/normalization/norm_kernels.h"

namespace vemrix {

namespace {

// Welford LayerNorm of `in`'s rows into `out`'s rows.
void layer_norm_rows(const norm_detail::Rows2D& in, const norm_detail::Rows2D& out,
                     const LayerNorm& ln) {
    const size_t h = in.cols;
    if (h == 0) invariant_stop("LayerNorm over an empty last axis");
    // Backing storage for w and b when param_row has to copy or broadcast; both must live until
    // the last row is written.
    std::vector<float> ws, bs;
    const float* w = norm_detail::param_row(ln.weight, h, ws, "LayerNorm weight");
    const float* b = norm_detail::param_row(ln.bias, h, bs, "LayerNorm bias");
    if (in.rows == 0) return;
    const float hf = static_cast<float>(h);
    // One sum of squared deviations per row, not yet a variance: the division by h follows below.
    std::vector<float> q(in.rows);
    // Rows are evenly spaced in both input forms (standard layout or a
    // constant row stride), which the row-parallel Welford kernel needs.
    if (in.row_stride >= 0 && in.rows > 1) {
        norm_kernels::welford_q(in.base, static_cast<size_t>(in.row_stride), in.rows, h, q.data());
    } else {
        // A negative stride can't be passed as size_t, so each row goes in alone; with rows = 1
        // the stride argument of 1 is never stepped over.
        for (size_t r = 0; r < in.rows; ++r) norm_kernels::welford_q(in.row(r), h, 1, h, &q[r]);
    }
    for (size_t r = 0; r < in.rows; ++r) {
        const float* x = in.row(r);
        const float mean = norm_kernels::sum(x, h) / hf;
        const float var = q[r] / hf;
        // eps is added under the root. For the row 1, 2, 3, 4 and eps 0: mean 10 / 4 = 2.5, var 5
        // / 4 = 1.25, inv about 0.894, so the first output is about -1.342 * w[0] + b[0].
        const float inv = 1.0f / std::sqrt(var + ln.eps);
        norm_kernels::layer_norm_row(x, h, mean, inv, w, b, out.row(r));
    }
}

}  // namespace

ArrayF32 LayerNorm::forward(const ArrayF32& x) const {
    if (x.ndim() != 3) invariant_stop("LayerNorm::forward expects [batch, seq, hidden]");
    const size_t bsz = x.dim(0), seq = x.dim(1), h = x.dim(2);
    if (h == 0) invariant_stop("LayerNorm over an empty last axis");
    // Must outlive `in`, which points into its data.
    const ArrayF32 xs = x.as_standard_layout();
    ArrayF32 out = ArrayF32::uninit({bsz, seq, h});
    const size_t rows = bsz * seq;
    const norm_detail::Rows2D in{xs.data(), static_cast<ptrdiff_t>(h), rows, h};
    const norm_detail::Rows2D o{out.data(), static_cast<ptrdiff_t>(h), rows, h};
    layer_norm_rows(in, o, *this);
    return out;
}

void LayerNorm::forward_into(const ArrayF32& x, const ArrayF32& out) const {
    ArrayF32 keep;
    const auto in = norm_detail::input_rows(x, keep);
    const auto o = norm_detail::output_rows(out, in.rows, in.cols);
    layer_norm_rows(in, o, *this);
}

void LayerNorm::forward_2d_noalloc(const ArrayF32& input, const ArrayF32& output) const {
    // Unlike param_row, nothing is broadcast here: a one-element weight or bias passes this check
    // but stops at the length check below once h is 2 or more. Longer ones are accepted and only
    // their first h values are used.
    if (weight.ndim() != 1 || (weight.size() > 1 && weight.stride(0) != 1))
        invariant_stop("LayerNorm weight must be contiguous");
    if (bias.ndim() != 1 || (bias.size() > 1 && bias.stride(0) != 1))
        invariant_stop("LayerNorm bias must be contiguous");
    if (input.ndim() != 2 || output.ndim() != 2)
        invariant_stop("forward_2d_noalloc expects 2-D views");
    const size_t rows = input.dim(0), h = input.dim(1);
    if (rows == 0) return;
    if (output.dim(0) < rows)
        invariant_stopf("output has {} rows, the input {}", output.dim(0), rows);
    if (h >= 2 && (input.stride(1) != 1 || output.stride(1) != 1))
        invariant_stop("forward_2d_noalloc rows must be contiguous");
    // Empty rows return quietly here, while the other two forms stop on them.
    if (h == 0) return;
    if (weight.size() < h || bias.size() < h || output.dim(1) < h)
        invariant_stop("LayerNorm scale, shift or output row shorter than the input row");
    const float* w = weight.data();
    const float* b = bias.data();
    const float hf = static_cast<float>(h);
    for (size_t r = 0; r < rows; ++r) {
        const float* x = input.data() + static_cast<ptrdiff_t>(r) * input.stride(0);
        float* o = output.data() + static_cast<ptrdiff_t>(r) * output.stride(0);
        float s = 0.0f;
        for (size_t j = 0; j < h; ++j) s += x[j];
        const float mean = s / hf;
        float v = 0.0f;
        for (size_t j = 0; j < h; ++j) {
            const float c = x[j] - mean;
            v += c * c;
        }
        const float var = v / hf;
        const float inv = 1.0f / std::sqrt(eps + var);
        // Mean and inv are final before the first write and o[j] needs only x[j], so a row can be
        // written onto itself.
        for (size_t j = 0; j < h; ++j) o[j] = w[j] * (inv * (x[j] - mean)) + b[j];
    }
}

}  // namespace vemrix

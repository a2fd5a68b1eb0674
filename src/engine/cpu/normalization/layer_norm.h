// LayerNorm over the last axis: ((x - mean) * inv_std) * weight + bias.
#pragma once

#include "engine/base/ndarray.h"

namespace vemrix {

struct LayerNorm {
    ArrayF32 weight;  // gamma, length H (or 1, broadcast)
    ArrayF32 bias;    // beta, length H (or 1, broadcast)
    float eps = 0.0f;

    LayerNorm(ArrayF32 weight, ArrayF32 bias, float eps)
        : weight(std::move(weight)), bias(std::move(bias)), eps(eps) {}

    // x [B, S, H] of any strides -> new row-major [B, S, H]. The mean is an
    // axis sum divided by H, the population variance comes from Welford's
    // update with a fused multiply-add. Stops when H is 0 or the weight or
    // bias length is neither H nor 1.
    ArrayF32 forward(const ArrayF32& x) const;

    // The same arithmetic as `forward` (identical values) over x [R, H],
    // written into rows 0..R-1 of `out` ([>= R, H], rows contiguous).
    void forward_into(const ArrayF32& x, const ArrayF32& out) const;

    // The encoder's buffer form: two strict in-order passes for the mean and
    // the variance, out[r, j] = weight[j] * (inv * (x_j - mean)) + bias[j].
    // Output rows past the input's are untouched; the output must have at
    // least the input's rows, each contiguous.
    void forward_2d_noalloc(const ArrayF32& input, const ArrayF32& output) const;
};

}  // namespace vemrix

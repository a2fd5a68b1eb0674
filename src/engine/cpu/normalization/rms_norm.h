// RMSNorm over the last axis: (x / sqrt(mean(x²) + eps)) * weight.
#pragma once

#include "engine/base/ndarray.h"

namespace vemrix {

struct RMSNorm {
    ArrayF32 weight;  // gamma, length H (or 1, broadcast)
    float eps = 0.0f;

    RMSNorm(ArrayF32 weight, float eps) : weight(std::move(weight)), eps(eps) {}

    // x [B, S, H] of any strides -> new row-major [B, S, H]. Each element is
    // divided by the root mean square (a true division), then scaled. Stops
    // when H is 0 or the weight length is neither H nor 1.
    ArrayF32 forward(const ArrayF32& x) const;

    // The same values as `forward` over x [R, H], written into rows 0..R-1
    // of `out` ([>= R, H], rows contiguous).
    void forward_into(const ArrayF32& x, const ArrayF32& out) const;
};

}  // namespace vemrix

// Scalar reference forms of the four-lane dot products.
#include <cmath>

#include "engine/cpu/kernels/lane_dot.h"

namespace vemrix::ref {

namespace {
// One loop serves the three entry points below, which differ only in how widen turns a stored
// weight into f32.
template <typename W, typename Widen>
float lane_dot(const float* x, const W* w, size_t k, Widen widen) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    size_t i = 0;
    // For k = 18 each lane takes four fused adds and two values remain; below 16 the lanes stay
    // zero.
    for (; i + 16 <= k; i += 16)
        for (size_t g = 0; g < 4; ++g)
            for (size_t l = 0; l < 4; ++l)
                lane[l] = std::fma(x[i + 4 * g + l], widen(w[i + 4 * g + l]), lane[l]);
    // Float addition is not associative: regrouping could break bit equality with reduce_lanes.
    float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    // std::fma here would skip the product's rounding.
    for (; i < k; ++i) s = s + x[i] * widen(w[i]);
    return s;
}
}  // namespace

float lane_dot_f32(const float* x, const float* w, size_t k) {
    return lane_dot(x, w, k, [](float v) { return v; });
}

float lane_dot_bf16(const float* x, const bf16* w, size_t k) {
    return lane_dot(x, w, k, [](bf16 v) { return bf16_widen(v); });
}

float lane_dot_f16(const float* x, const f16* w, size_t k) {
    return lane_dot(x, w, k, [](f16 v) { return to_f32(v); });
}

}  // namespace vemrix::ref

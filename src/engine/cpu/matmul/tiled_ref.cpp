/*
 * Plain scalar loops that the SIMD forms fall back to when k is zero or vectors hold under four
 * lanes.
 */
#include "engine/cpu/matmul/tiled.h"

namespace vemrix::ref {

void tiled_f32_block(const float* a, size_t m, size_t k, const float* b, size_t n,
                     const float* bias, float* out, size_t ldo) {
    for (size_t r = 0; r < m; ++r) {
        const float* x = a + r * k;
        for (size_t j = 0; j < n; ++j) {
            const float* w = b + j * k;
            float s = 0.0f;
            // Reordering or fusing these steps could change the rounding and break bit equality
            // with the SIMD lanes.
            for (size_t i = 0; i < k; ++i) s = s + x[i] * w[i];
            out[r * ldo + j] = bias ? bias[j] + s : s + 0.0f;
        }
    }
}

}  // namespace vemrix::ref

/*
 * Scales stored integers back to floats one block at a time; a span longer than the block is
 * accepted and its remaining elements are left untouched.
 */
#include "engine/tensor/dequantize.h"

#include "engine/base/error.h"

namespace vemrix {

// dequantize_q6_k lives with the SIMD block kernels (q6_k_rows.cpp).

void dequantize_q8_0(const BlockQ8_0& b, std::span<float> out) {
    if (out.size() < QK8_0) invariant_stop("dequantize_q8_0: output span too short");
    const float d = to_f32(b.d);
    for (size_t j = 0; j < QK8_0; ++j) out[j] = static_cast<float>(b.qs[j]) * d;
}

void dequantize_q4_k(const BlockQ4_K& b, std::span<float> out) {
    if (out.size() < QK_K) invariant_stop("dequantize_q4_k: output span too short");
    const float d = to_f32(b.d), dmin = to_f32(b.dmin);
    for (size_t j = 0; j < 8; j += 2) {
        uint8_t sc0, m0, sc1, m1;
        q4k_scale_min(b.scales, j, sc0, m0);
        q4k_scale_min(b.scales, j + 1, sc1, m1);
        const float d0 = d * sc0, mm0 = dmin * m0, d1 = d * sc1, mm1 = dmin * m1;
        // Sub-blocks j and j + 1 share 32 bytes, low nibbles for j and high nibbles for j + 1: j =
        // 2 reads qs[32..63] and fills out[64..127].
        const uint8_t* q = b.qs + 32 * (j / 2);
        for (size_t l = 0; l < 32; ++l) {
            out[32 * j + l] = static_cast<float>(q[l] & 0x0F) * d0 - mm0;
            out[32 * (j + 1) + l] = static_cast<float>(q[l] >> 4) * d1 - mm1;
        }
    }
}

}  // namespace vemrix

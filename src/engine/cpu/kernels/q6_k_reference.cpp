// The scalar Q6_K x Q8_K dot product and Q6_K block decoding, which every
// SIMD form equals bit for bit.
#include <cstdint>

#include "engine/base/error.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/tensor/dequantize.h"

namespace vemrix {
namespace ref {

// Each 256-value block is reduced to one exact integer, the sum of scale * (q - 32) * y, and only
// then enters floating point, once per block and in block order. The integer part may therefore be
// regrouped freely, while the order of the float steps decides the result's last bits. The decoder
// below reads the same bit layout but yields one float per value. A length under one block gives 0
// before the sizes are checked.
float vec_dot_q6_k_q8_k(size_t n, std::span<const BlockQ6_K> x, std::span<const BlockQ8_K> y) {
    const size_t nb = n / QK_K;
    if (nb == 0) return 0.0f;
    detail::check_vec_dot(n, x.size(), y.size());
    float acc = 0.0f;
    for (size_t i = 0; i < nb; ++i) {
        const BlockQ6_K& xb = x[i];
        const BlockQ8_K& yb = y[i];
        int32_t sumi = 0;
        for (size_t v = 0; v < QK_K; ++v) {
            // For v = 200, h = 1, k = 2 and l = 8: the high nibble of ql[72], bits 4..5 of qh[40]
            // and scales[12].
            const size_t h = v / 128, k = (v % 128) / 32, l = v % 32;
            const uint8_t lb = xb.ql[64 * h + l + ((k & 1) ? 32 : 0)];
            const int low = (k < 2) ? (lb & 0x0F) : (lb >> 4);
            const int high = (xb.qh[32 * h + l] >> (2 * k)) & 3;
            const int q = (low | (high << 4)) - 32;
            sumi += static_cast<int32_t>(xb.scales[v / 16]) * q * static_cast<int32_t>(yb.qs[v]);
        }
        // The two block factors are multiplied first, then the sum; another grouping could round
        // differently.
        acc = acc + (to_f32(xb.d) * yb.d) * static_cast<float>(sumi);
    }
    return acc;
}

// Writes exactly the first 256 floats of out; a longer span keeps its tail.
void dequantize_q6_k(const BlockQ6_K& b, std::span<float> out) {
    if (out.size() < QK_K)
        invariant_stop("index out of range: dequantize_q6_k output shorter than 256");
    const float d = to_f32(b.d);
    for (size_t h = 0; h < 2; ++h) {
        const uint8_t* ql = b.ql + 64 * h;
        const uint8_t* qh = b.qh + 32 * h;
        const int8_t* sc = b.scales + 8 * h;
        float* o = out.data() + 128 * h;
        for (size_t l = 0; l < 32; ++l) {
            const int a = ql[l], bb = ql[l + 32], c = qh[l];
            const int q0 = (a & 0x0F) | ((c & 3) << 4);
            const int q1 = (bb & 0x0F) | (((c >> 2) & 3) << 4);
            const int q2 = (a >> 4) | (((c >> 4) & 3) << 4);
            const int q3 = (bb >> 4) | (((c >> 6) & 3) << 4);
            // Each run of 32 values spans two scales, so l = 20 in the third run uses sc[5].
            const size_t is = l / 16;
            o[l] = (d * static_cast<float>(q0 - 32)) * static_cast<float>(sc[is]);
            o[l + 32] = (d * static_cast<float>(q1 - 32)) * static_cast<float>(sc[is + 2]);
            o[l + 64] = (d * static_cast<float>(q2 - 32)) * static_cast<float>(sc[is + 4]);
            o[l + 96] = (d * static_cast<float>(q3 - 32)) * static_cast<float>(sc[is + 6]);
        }
    }
}

}  // namespace ref
}  // namespace vemrix

// The quantizer of Q8_K activation rows (scalar form) and the bounds checks
// every form of the block products shares (the Q8_0 weight quantizer is a
// format conversion of its own: engine/tensor/q8_0_quantize).
// Each weight kind's scalar reference lives in its own file
// (q8_0_reference.cpp, q4_k_reference.cpp, q6_k_reference.cpp).
#include "engine/cpu/kernels/quant_kernels.h"

#include <cmath>
#include <cstring>

#include "engine/base/error.h"
#include "engine/tensor/dequantize.h"
#include "engine/tensor/q8_0_quantize.h"

namespace vemrix {

namespace detail {

void check_matvec_q8_0(size_t rows, size_t x_len, size_t w_blocks, size_t k) {
    const size_t bpr = k / QK8_0;
    const size_t used = x_len / QK8_0;
    if (rows == 0 || used == 0) return;
    // The last row's last block must lie inside the weight span.
    const size_t last = (rows - 1) * bpr + used;
    if (last > w_blocks)
        invariant_stopf("index out of range: matvec_q8_0 needs {} weight blocks, span holds {}",
                        last, w_blocks);
}

void check_vec_dot(size_t n, size_t x_blocks, size_t y_blocks) {
    const size_t nb = n / QK_K;
    if (x_blocks < nb)
        invariant_stopf("index out of range: weight row holds {} blocks, {} needed", x_blocks, nb);
    if (y_blocks < nb)
        invariant_stopf("index out of range: activation row holds {} blocks, {} needed", y_blocks,
                        nb);
}

}  // namespace detail

namespace ref {

void quantize_row_q8_k_into(std::span<const float> x, std::span<BlockQ8_K> out) {
    if (x.size() % QK_K != 0)
        invariant_stopf(
            "assertion `left == right` failed: Input length must be multiple of {} (QK_K)\n  left: "
            "{}\n right: 0",
            QK_K, x.size() % QK_K);
    const size_t nb = x.size() / QK_K;
    if (out.size() < nb) invariant_stop("index out of range: Q8_K output too short");
    for (size_t i = 0; i < nb; ++i) {
        const float* v = x.data() + i * QK_K;
        BlockQ8_K& b = out[i];
        float amax = 0.0f;
        for (size_t j = 0; j < QK_K; ++j) {
            const float a = std::fabs(v[j]);
            if (a > amax) amax = a;
        }
        if (amax == 0.0f) {
            std::memset(&b, 0, sizeof(b));
            continue;
        }
        const float d = amax / 127.0f;
        const float iscale = 1.0f / d;
        b.d = d;
        for (size_t j = 0; j < QK_K; ++j) b.qs[j] = quantize_to_int8(iscale * v[j]);
        for (size_t g = 0; g < QK_K / 16; ++g) {
            int s = 0;
            for (size_t j = 0; j < 16; ++j) s += b.qs[16 * g + j];
            b.bsums[g] = static_cast<int16_t>(s);
        }
    }
}

}  // namespace ref

BlockVec<BlockQ8_K> quantize_row_q8_k(std::span<const float> x) {
    if (x.size() % QK_K != 0) quantize_row_q8_k_into(x, {});  // stops with the length message
    BlockVec<BlockQ8_K> out(x.size() / QK_K);
    quantize_row_q8_k_into(x, out);
    return out;
}


}  // namespace vemrix

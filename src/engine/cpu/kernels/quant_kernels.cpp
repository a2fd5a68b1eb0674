// The quantizers of Q8_K activation rows (scalar form) and Q8_0 weight
// matrices, and the bounds checks every form of the block products shares.
// Each weight kind's scalar reference lives in its own file
// (q8_0_reference.cpp, q4_k_reference.cpp, q6_k_reference.cpp).
#include "engine/cpu/kernels/quant_kernels.h"

#include <cmath>
#include <cstring>

#include "engine/base/error.h"
#include "engine/tensor/dequantize.h"

namespace vemrix {

namespace {

// Rounds half away from zero, clamps to [-128, 127]; NaN gives 0.
inline int8_t quantize_value(float t) {
    if (std::isnan(t)) return 0;
    const float r = std::round(t);
    if (r >= 127.0f) return 127;
    if (r <= -128.0f) return -128;
    return static_cast<int8_t>(r);
}

}  // namespace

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
        for (size_t j = 0; j < QK_K; ++j) b.qs[j] = quantize_value(iscale * v[j]);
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

Result<BlockVec<BlockQ8_0>> quantize_matrix_q8_0(const ArrayF32& m) {
    if (m.ndim() != 2) invariant_stop("quantize_matrix_q8_0: expected a 2-D array");
    const size_t rows = m.dim(0), cols = m.dim(1);
    if (cols % QK8_0 != 0)
        return make_error("Matrix columns ({}) must be a multiple of {} for Q8_0 quantization", cols,
                          QK8_0);
    const size_t bpr = cols / QK8_0;
    BlockVec<BlockQ8_0> out(rows * bpr);
    const ptrdiff_t rs = m.stride(0), cs = m.stride(1);
    const float* base = m.data();
    for (size_t r = 0; r < rows; ++r) {
        for (size_t b = 0; b < bpr; ++b) {
            const float* p = base + static_cast<ptrdiff_t>(r) * rs +
                             static_cast<ptrdiff_t>(b * QK8_0) * cs;
            float v[QK8_0];
            for (size_t j = 0; j < QK8_0; ++j) v[j] = p[static_cast<ptrdiff_t>(j) * cs];
            float amax = 0.0f;
            for (size_t j = 0; j < QK8_0; ++j) {
                const float a = std::fabs(v[j]);
                if (a > amax) amax = a;
            }
            BlockQ8_0& blk = out[r * bpr + b];
            blk = BlockQ8_0{};
            if (!(amax > 0.0f)) continue;
            const float d32 = amax / 127.0f;
            const float id = 1.0f / d32;
            blk.d = f16_from_f32(d32);
            for (size_t j = 0; j < QK8_0; ++j) blk.qs[j] = quantize_value(id * v[j]);
        }
    }
    return out;
}

}  // namespace vemrix

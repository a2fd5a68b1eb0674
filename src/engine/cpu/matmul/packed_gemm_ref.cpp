/*
 * Scalar loops for the dense product, run when the SIMD entry points report that they did not
 * handle the call; the two functions differ only in how they find a weight.
 */
#include <cmath>
#include <span>

#include "engine/cpu/kernels/activations.h"
#include "engine/cpu/matmul/packed_gemm.h"

namespace vemrix::ref {

void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedPanels& w,
                     const PackedGemmEpilogue& epilogue, float* out, size_t ldo) {
    constexpr size_t P = PackedPanels::kPanel;
    const size_t n = w.rows(), k = w.cols();
    for (size_t r = 0; r < m; ++r) {
        const float* x = a + r * lda;
        float* o = out + r * ldo;
        for (size_t j = 0; j < n; ++j) {
            // Feature 37 is column 5 of panel 1, so its weight for input i sits at wp[i * 32].
            const float* wp = w.panel(j / P) + j % P;
            float s = 0.0f;
            for (size_t i = 0; i < k; ++i) s = std::fma(x[i], wp[i * P], s);
            // Starting the chain from the bias instead would round differently from the SIMD
            // tiles.
            o[j] = epilogue.bias ? epilogue.bias[j] + s : s;
        }
        if (epilogue.activation && n > 0)
            apply_activation_slice(std::span<float>(o, n), *epilogue.activation, false);
    }
}

void unpacked_gemm_f32(const float* a, size_t m, size_t lda, const float* w, size_t n, size_t k,
                       size_t ldw, const PackedGemmEpilogue& epilogue, float* out, size_t ldo) {
    for (size_t r = 0; r < m; ++r) {
        const float* x = a + r * lda;
        float* o = out + r * ldo;
        for (size_t j = 0; j < n; ++j) {
            const float* wr = w + j * ldw;
            float s = 0.0f;
            // Rounds once per step; a separate multiply and add could change the last bits.
            for (size_t i = 0; i < k; ++i) s = std::fma(x[i], wr[i], s);
            o[j] = epilogue.bias ? epilogue.bias[j] + s : s;
        }
        // Covers n values only, leaving any gap up to ldo untouched.
        if (epilogue.activation && n > 0)
            apply_activation_slice(std::span<float>(o, n), *epilogue.activation, false);
    }
}

}  // namespace vemrix::ref

// The f32 product of many rows against weights packed once into panels:
// out = act(bias + x·Wᵀ), the encoder's dense products.
//
// Every output element is one fused multiply-add chain over the inputs in
// order, from +0: s = fma(x[k-1], w[k-1], ... fma(x[0], w[0], +0)), then
// bias[j] + s (s alone without a bias), then the activation. How the work is cut into register
// tiles, cache blocks and pool tasks therefore changes no value: the result of a row depends
// neither on the other rows of the product nor on the thread count, and the SIMD forms give the
// plain form's bits (on instruction sets without a fused multiply-add the plain form itself runs).
#pragma once

#include <hwy/aligned_allocator.h>

#include <cstddef>
#include <optional>

#include "engine/config/activation.h"

namespace vemrix {

// Weights of n output features over k inputs in panels of kPanel features:
// panel p holds, input after input, the kPanel weights of features
// p·kPanel .. p·kPanel + kPanel - 1 (zeros past n). One layout for every
// instruction set: 8-lane forms read each panel as two halves, 16-lane forms
// whole.
struct PackedPanels {
    static constexpr size_t kPanel = 32;

    const float* data = nullptr;
    size_t n = 0, k = 0;

    size_t rows() const { return n; }
    size_t cols() const { return k; }
    size_t panels() const { return (n + kPanel - 1) / kPanel; }
    const float* panel(size_t p) const { return data + p * k * kPanel; }
};

// Floats that the panels of n features over k inputs take.
inline size_t packed_panels_size(size_t n, size_t k) {
    return (n + PackedPanels::kPanel - 1) / PackedPanels::kPanel * PackedPanels::kPanel * k;
}

// Packs the weight of feature j at input i, w[j·feature_stride + i·input_stride],
// into dst (packed_panels_size(n, k) floats) and returns the view of it.
PackedPanels pack_panels_f32(const float* w, size_t n, size_t k, ptrdiff_t feature_stride,
                             ptrdiff_t input_stride, float* dst);

// Weights [n, k] (one row per output feature) packed once into panels they own.
class PackedWeightsF32 {
  public:
    static constexpr size_t kPanel = PackedPanels::kPanel;

    PackedWeightsF32() = default;
    // w: n rows of k values, row stride ldw.
    PackedWeightsF32(const float* w, size_t n, size_t k, size_t ldw);

    size_t rows() const { return view_.n; }
    size_t cols() const { return view_.k; }
    size_t panels() const { return view_.panels(); }
    bool empty() const { return view_.n == 0; }
    const float* panel(size_t p) const { return view_.panel(p); }
    const PackedPanels& view() const { return view_; }

  private:
    hwy::AlignedFreeUniquePtr<float[]> data_;
    PackedPanels view_;
};

struct PackedGemmEpilogue {
    const float* bias = nullptr;           // n values, added to each row's sums
    std::optional<Activation> activation;  // applied last
};

// out[r][j] for r < m, j < w.rows(): a holds m rows of w.cols() values (row
// stride lda), out m rows (row stride ldo). With `pool` spread over the worker
// pool when the product is large enough, otherwise on the calling thread.
void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedPanels& w,
                     const PackedGemmEpilogue& epilogue, float* out, size_t ldo, bool pool = true);
inline void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedWeightsF32& w,
                            const PackedGemmEpilogue& epilogue, float* out, size_t ldo,
                            bool pool = true) {
    packed_gemm_f32(a, m, lda, w.view(), epilogue, out, ldo, pool);
}

namespace ref {
// The plain form, one chain per output, on the calling thread.
void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedPanels& w,
                     const PackedGemmEpilogue& epilogue, float* out, size_t ldo);
inline void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedWeightsF32& w,
                            const PackedGemmEpilogue& epilogue, float* out, size_t ldo) {
    ref::packed_gemm_f32(a, m, lda, w.view(), epilogue, out, ldo);
}
}  // namespace ref

}  // namespace vemrix

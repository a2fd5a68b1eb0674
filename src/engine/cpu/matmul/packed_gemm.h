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

// Weights [n, k] (one row per output feature) for packed_gemm_f32: packed
// once into panels they own, or read in place.
class PackedWeightsF32 {
  public:
    static constexpr size_t kPanel = PackedPanels::kPanel;

    PackedWeightsF32() = default;
    // Packs w: n rows of k values, row stride ldw.
    PackedWeightsF32(const float* w, size_t n, size_t k, size_t ldw);
    // The weights as they lie (w must outlive the result): a product of
    // kInPlaceRows rows or fewer reads them in place (unpacked_gemm_f32), a
    // longer one packs them for its call. No copy is kept.
    static PackedWeightsF32 in_place(const float* w, size_t n, size_t k, size_t ldw);
    static constexpr size_t kInPlaceRows = 128;

    size_t rows() const { return view_.n; }
    size_t cols() const { return view_.k; }
    bool empty() const { return view_.n == 0; }
    // Packed panels (false: read in place from source(), row stride source_stride()).
    bool is_packed() const { return data_ != nullptr; }
    size_t panels() const { return view_.panels(); }
    const float* panel(size_t p) const { return view_.panel(p); }
    const PackedPanels& view() const { return view_; }
    const float* source() const { return source_; }
    size_t source_stride() const { return ldw_; }

  private:
    hwy::AlignedFreeUniquePtr<float[]> data_;
    PackedPanels view_;
    const float* source_ = nullptr;
    size_t ldw_ = 0;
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
// Room for panels packed for a call, grown as needed (never cleared: the
// packing writes every float, padding included).
struct PanelStorage {
    hwy::AlignedFreeUniquePtr<float[]> data;
    size_t size = 0;
};

// Panels of w for a product of many rows: its own when it is packed,
// otherwise packed into `storage` (panels on the worker pool with `pool`),
// valid while storage is.
PackedPanels pack_for_call(const PackedWeightsF32& w, PanelStorage& storage, bool pool = true);

// Packed weights as above; weights read in place as PackedWeightsF32::in_place says.
void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedWeightsF32& w,
                     const PackedGemmEpilogue& epilogue, float* out, size_t ldo, bool pool = true);

// The same values as packed_gemm_f32 from weights read in place: w holds n
// rows of k values (row stride ldw), one per output feature. Each weight is
// read once per group of 16 (8 with AVX2) activation rows and nothing is
// packed: the form for products of few rows, such as a short text's.
void unpacked_gemm_f32(const float* a, size_t m, size_t lda, const float* w, size_t n, size_t k,
                       size_t ldw, const PackedGemmEpilogue& epilogue, float* out, size_t ldo,
                       bool pool = true);

namespace ref {
// The plain form of unpacked_gemm_f32 (the weights read row by row).
void unpacked_gemm_f32(const float* a, size_t m, size_t lda, const float* w, size_t n, size_t k,
                       size_t ldw, const PackedGemmEpilogue& epilogue, float* out, size_t ldo);
// The plain form, one chain per output, on the calling thread.
void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedPanels& w,
                     const PackedGemmEpilogue& epilogue, float* out, size_t ldo);
inline void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedWeightsF32& w,
                            const PackedGemmEpilogue& epilogue, float* out, size_t ldo) {
    if (w.is_packed() || w.empty())
        ref::packed_gemm_f32(a, m, lda, w.view(), epilogue, out, ldo);
    else
        ref::unpacked_gemm_f32(a, m, lda, w.source(), w.rows(), w.cols(), w.source_stride(), epilogue, out,
                               ldo);
}
}  // namespace ref

}  // namespace vemrix

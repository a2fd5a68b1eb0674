// The tiled f32 kernel: out[r][j] = bias[j] + s (or s + 0 without a bias),
// where s sums a[r][i] * b[j][i] (product rounded first) for i = 0 .. k-1 in
// order. The SIMD form computes several rows at once, one lane per row, and
// gives bit-identical results.
#pragma once

#include <cstddef>

#include "engine/base/half.h"

namespace vemrix {

// a: m rows of k (row stride k); b: n rows of k; out: m rows of n (stride ldo).
void tiled_f32_block(const float* a, size_t m, size_t k, const float* b, size_t n,
                     const float* bias, float* out, size_t ldo);

// tiled_f32_block over f16 weight rows: the bits of tiled_f32_block over
// their exact f32 widening (each block of rows is widened as it is reached).
void tiled_f32_block_f16(const float* a, size_t m, size_t k, const f16* b, size_t n, const float* bias,
                         float* out, size_t ldo);

// The two SIMD forms tiled_f32_block chooses between (by the row count), for
// tests and benchmarks: one lane per input row, and one lane per feature.
// Both give the same bits as the plain form for any row count.
void tiled_f32_block_row_lanes(const float* a, size_t m, size_t k, const float* b, size_t n,
                               const float* bias, float* out, size_t ldo);
void tiled_f32_block_feature_lanes(const float* a, size_t m, size_t k, const float* b, size_t n,
                                   const float* bias, float* out, size_t ldo);

namespace ref {
void tiled_f32_block(const float* a, size_t m, size_t k, const float* b, size_t n,
                     const float* bias, float* out, size_t ldo);
}

}  // namespace vemrix

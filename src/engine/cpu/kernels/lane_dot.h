// Four-lane dot products of f32 (and widened bf16 and f16) rows.
//
// Lane l (0..3) sums, with one fused multiply-add per value, the positions
// congruent to l modulo 4 of the 16-value steps in increasing order; the lanes
// are reduced as (l0 + l1) + (l2 + l3); the k mod 16 tail values are then
// added one at a time with the product rounded first. The SIMD forms compute
// several weight rows at once and give bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/half.h"

namespace vemrix {

// The exact widening of a stored bf16 (the bits become the upper half).
inline float bf16_widen(bf16 v) { return f32_from_bits(static_cast<uint32_t>(v.bits) << 16); }

// out[j] = lane_dot(x, w + j * ldw) for j in [0, rows).
void lane_dot_f32_rows(const float* x, const float* w, size_t ldw, size_t rows, size_t k,
                       float* out);
void lane_dot_bf16_rows(const float* x, const bf16* w, size_t ldw, size_t rows, size_t k,
                        float* out);
void lane_dot_f16_rows(const float* x, const f16* w, size_t ldw, size_t rows, size_t k, float* out);
// lane_dot_bf16_rows that, while its last rows run, also requests the first
// of the next_rows rows at `next` (stride ldw, k values): the rows the caller
// reads next, which then arrive before it needs them. Same results.
void lane_dot_bf16_rows_then(const float* x, const bf16* w, size_t ldw, size_t rows, size_t k, float* out,
                             const bf16* next, size_t next_rows);

// Single dot products.
float lane_dot_f32(const float* x, const float* w, size_t k);
float lane_dot_bf16(const float* x, const bf16* w, size_t k);
float lane_dot_f16(const float* x, const f16* w, size_t k);

namespace ref {
float lane_dot_f32(const float* x, const float* w, size_t k);
float lane_dot_bf16(const float* x, const bf16* w, size_t k);
float lane_dot_f16(const float* x, const f16* w, size_t k);
}  // namespace ref

// Target the dispatching forms use on this machine.
const char* lane_dot_target();

}  // namespace vemrix

// One activation row against many K-quant weight rows (the decode product),
// the four-row form for processors without VNNI, Q4_K and Q6_K: one body over
// the vector width (kquant_rows_folded-inl.h), compiled for AVX2 (with FMA
// and F16C) and for AVX-512 F and BW.
//
// Four weight rows a quarter of the call's rows apart advance side by side
// against one Q8_K activation row, each stream read ahead by software
// prefetches, so the activation loads and the horizontal sums are shared and
// the four weight streams keep more reads in flight than one. Per block and
// row the integer sums are exact: `vpmaddubsw` takes pairs of unsigned
// quant x signed activation products (at most 2 * 63 * 128 in magnitude,
// never saturating), `vpmaddwd` multiplies them by the sub-block scale, and
// the block sum is the exact 32-bit integer of the scalar form (Q4_K's
// minimum term and Q6_K's offset 32 through the activation's 16-value sums).
// The f32 step is the scalar form's, one row per lane, so every output
// equals vec_dot_q4_k_q8_k (vec_dot_q6_k_q8_k) of its row bit for bit.
// (kquant_rows_avx512_vnni.h is the form for processors with VNNI.) The
// forms of each kind are q4_k_rows_x86.cpp and q6_k_rows_x86.cpp.
#pragma once

#include <cstddef>

#include "engine/tensor/quant_blocks.h"

namespace vemrix {

// out[j] = vec_dot_q4_k_q8_k(bpr * 256, row j, y) for `rows` consecutive
// weight rows of bpr blocks. Stops when the processor lacks the instructions.
void q4_k_rows_avx2(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out);
void q4_k_rows_avx512(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out);

// out[j] = vec_dot_q6_k_q8_k(bpr * 256, row j, y). y's 16-value sums must be
// the sums of its quants (blocks made by quantize_row_q8_k).
void q6_k_rows_avx2(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out);
void q6_k_rows_avx512(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out);

}  // namespace vemrix

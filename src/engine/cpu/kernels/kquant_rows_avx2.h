// One activation row against many K-quant weight rows (the decode product),
// AVX2 form (with FMA and F16C) for processors without AVX-512, Q4_K and Q6_K.
//
// The same layout as the AVX-512 VNNI form (kquant_rows_avx512.h): four weight
// rows a quarter of the call's rows apart advance side by side against one
// Q8_K activation row, each stream read ahead by software prefetches, so the
// activation loads and the horizontal sums are shared and the four weight
// streams keep more reads in flight than one. Per block and row the integer
// sums are the portable kernel's: `vpmaddubsw` takes pairs of unsigned
// quant x signed activation products (at most 2 * 63 * 128 in magnitude, never
// saturating), `vpmaddwd` multiplies them by the sub-block scale, and the
// block sum is the exact 32-bit integer of the scalar form (Q4_K's minimum
// term and Q6_K's offset 32 through the activation's 16-value sums). The f32
// step is the scalar form's, one row per lane, so every output equals
// vec_dot_q4_k_q8_k (vec_dot_q6_k_q8_k) of its row bit for bit.
#pragma once

#include <cstddef>

#include "engine/tensor/quant_blocks.h"

namespace vemrix {

// True when this machine has AVX2, FMA and F16C.
bool kquant_rows_avx2_cpu_has();

// True when the processor has the instructions and the form has not been
// turned off. The decode products check this from their AVX2 and AVX-512
// targets (the AVX-512 targets prefer the VNNI form).
bool kquant_rows_avx2_enabled();

// Lets benchmarks and tests turn the form off (and on again).
void set_kquant_rows_avx2_allowed(bool allowed);

// out[j] = vec_dot_q4_k_q8_k(bpr * 256, row j, y) for `rows` consecutive
// weight rows of bpr blocks. Stops when the processor lacks the instructions.
void q4_k_rows_avx2(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out);

// out[j] = vec_dot_q6_k_q8_k(bpr * 256, row j, y). y's 16-value sums must be
// the sums of its quants (blocks made by quantize_row_q8_k).
void q6_k_rows_avx2(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out);

}  // namespace vemrix

// One activation row against many K-quant weight rows (the decode product),
// AVX-512 with VNNI form, for Q4_K and Q6_K weights.
//
// Four weight rows (a quarter of the call's rows apart, so that the four
// weight streams lie far apart, each read ahead by software prefetches)
// advance side by side against one Q8_K activation row, so the activation
// loads, the regrouping of its quants and its 16-value sums are shared, and
// the four rows' block sums leave the vector registers in one transposed
// reduction. The decode products take this form for every row length
// (kquant_rows.h is the form for processors without VNNI, at 256 and 512 bits).
// Q4_K, per block and row:
// - `vpdpbusd` takes four 4-bit x 8-bit products per 32-bit lane (at most
//   4 * 15 * 128 in magnitude, so the sum fits the low 16 bits), and `vpdpwssd`
//   multiplies it by the sub-block scale and accumulates: the block sum is the
//   exact 32-bit integer of the scalar form;
// - the minimum term sum m_j * (bsums[2j] + bsums[2j+1]) is exact in 32 bits;
// - the f32 step is the scalar form's, one row per lane:
//   acc + ((d * yd) * sumi - (dmin * yd) * summ), blocks in order.
// Q6_K goes the same way: `vpdpbusd` takes the unsigned 6-bit quants (four
// products per lane, at most 4 * 63 * 128), `vpdpwssd` the sub-block scale
// (one 128-bit lane per 16-value sub-block), and the offset 32 leaves through
// the activation's 16-value sums; the f32 step is acc + (d * yd) * sumi.
// Every output therefore equals vec_dot_q4_k_q8_k (vec_dot_q6_k_q8_k) of its
// row bit for bit, and does not depend on how rows are split between calls or
// threads.
#pragma once

#include <cstddef>

#include "engine/tensor/quant_blocks.h"

namespace vemrix {

// out[j] = vec_dot_q4_k_q8_k(bpr * 256, row j, y) for `rows` consecutive
// weight rows of bpr blocks. Stops when the processor lacks the instructions (the AVX-512 VNNI form).
void q4_k_rows_avx512_vnni(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out);

// out[j] = vec_dot_q6_k_q8_k(bpr * 256, row j, y). y's 16-value sums must be
// the sums of its quants (blocks made by quantize_row_q8_k), as for the
// portable one-row Q6_K kernels.
void q6_k_rows_avx512_vnni(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out);

}  // namespace vemrix

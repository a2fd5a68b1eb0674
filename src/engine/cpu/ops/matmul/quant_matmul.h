// Pool-parallel drivers of the block kernels over whole matrices.
#pragma once

#include <cstddef>
#include <span>

#include "engine/cpu/kernels/quant_blocks.h"

namespace vemrix {

// out[m, n] (row stride n) = a[m, k] (row stride k) x Q8_0 rows.
void q8_0_matmul(const float* a, size_t m, size_t k, std::span<const BlockQ8_0> blocks, size_t n,
                 float* out);

// out[m, n] = a[m, k] (row stride lda) x K-quant rows; activations become Q8_K
// once per row. Stops when k is not a multiple of 256.
void kquant_matmul(const float* a, size_t m, size_t k, size_t lda, std::span<const BlockQ4_K> blocks,
                   size_t n, float* out);
void kquant_matmul(const float* a, size_t m, size_t k, size_t lda, std::span<const BlockQ6_K> blocks,
                   size_t n, float* out);

}  // namespace vemrix

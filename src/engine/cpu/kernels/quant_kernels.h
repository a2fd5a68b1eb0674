// Block kernels: the quantizer of Q8_K activations, the Q8_0 row product and
// the K-quant dot products.
//
// Every kernel runs on the calling thread and touches only its arguments.
// The dispatching entry points pick the best instruction set at run time; the
// `ref` namespace keeps the plain scalar forms they are checked against. Both
// give identical results: the K-quant products form exact 32-bit integer sums
// per block, and every f32 accumulation runs in the documented order.
//
// Each weight kind's kernels live in files of its own: q8_0_reference.cpp
// and q8_0_rows.cpp, q4_k_reference.cpp and q4_k_rows.cpp,
// q6_k_reference.cpp and q6_k_rows.cpp; the Q8_K quantizer is quant_kernels.cpp
// (scalar) and quant_kernels_simd.cpp.
#pragma once

#include <cstddef>
#include <span>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

// out[r] = sum over the blocks of weight row r (rows k/32 blocks apart) of the
// in-order block sum of x[j] * (d * qs[j]). Uses x.size()/32 blocks per row.
void matvec_q8_0(std::span<float> out, std::span<const float> x, std::span<const BlockQ8_0> w,
                 size_t k);

// One Q4_K weight row against one Q8_K activation row of n values.
float vec_dot_q4_k_q8_k(size_t n, std::span<const BlockQ4_K> x, std::span<const BlockQ8_K> y);

// One Q6_K weight row against one Q8_K activation row of n values.
float vec_dot_q6_k_q8_k(size_t n, std::span<const BlockQ6_K> x, std::span<const BlockQ8_K> y);

// Quantizes x (length a multiple of 256) to Q8_K blocks.
BlockVec<BlockQ8_K> quantize_row_q8_k(std::span<const float> x);

// The same into caller storage of at least x.size()/256 blocks.
void quantize_row_q8_k_into(std::span<const float> x, std::span<BlockQ8_K> out);

// Name of the instruction set the dispatching kernels use on this machine.
const char* quant_kernels_target();

namespace ref {
void matvec_q8_0(std::span<float> out, std::span<const float> x, std::span<const BlockQ8_0> w,
                 size_t k);
float vec_dot_q4_k_q8_k(size_t n, std::span<const BlockQ4_K> x, std::span<const BlockQ8_K> y);
float vec_dot_q6_k_q8_k(size_t n, std::span<const BlockQ6_K> x, std::span<const BlockQ8_K> y);
void dequantize_q6_k(const BlockQ6_K& block, std::span<float> out);
void quantize_row_q8_k_into(std::span<const float> x, std::span<BlockQ8_K> out);
}  // namespace ref

namespace detail {
// Bounds checks shared by the scalar and SIMD forms (stop when violated).
void check_matvec_q8_0(size_t rows, size_t x_len, size_t w_blocks, size_t k);
void check_vec_dot(size_t n, size_t x_blocks, size_t y_blocks);
}  // namespace detail

}  // namespace vemrix

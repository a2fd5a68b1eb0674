// CPU matrix products y = a · bᵀ (+ bias) with weights held one row per output
// feature: f32, bf16 and Q8_0 / Q4_K / Q6_K block rows.
//
// Every kernel runs its work on the process-wide pool and returns when it is
// done. Each output element is computed by one unit in a fixed order, so
// results never depend on the number of threads (the library kernels keep the
// dense routine's own order, which is also thread-count independent).
// Broken caller contracts stop the operation (InvariantError).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

using OptBias = std::optional<std::span<const float>>;

// a [m, k], b [n, k] -> new [m, n] with four-lane dot products.
ArrayF32 matmul_f32_native(const ArrayF32& a, const ArrayF32& b);
// The same with bf16 weights widened exactly.
ArrayF32 matmul_bf16_native(const ArrayF32& a, const Array<bf16>& b);
// The same with f16 weights widened exactly, bit for bit the f32 product of
// the widened weights: one input row as matmul_f32_native, more rows as
// matmul_f32_native_bias (the tiled kernel, over bands of weight rows
// widened as they are needed).
ArrayF32 matmul_f16_native(const ArrayF32& a, const Array<f16>& b, OptBias bias = std::nullopt);
// Block weights in row order; n is derived from the block count and k.
ArrayF32 matmul_q8_0(const ArrayF32& a, std::span<const BlockQ8_0> blocks);
// The same over a matrix whose rows may be held in row groups.
ArrayF32 matmul_q8_0(const ArrayF32& a, const QuantizedMatrix<BlockQ8_0>& w);
ArrayF32 matmul_q4_k(const ArrayF32& a, std::span<const BlockQ4_K> blocks);
ArrayF32 matmul_q6_k(const ArrayF32& a, std::span<const BlockQ6_K> blocks);
// Through the dense GEMM routine; a and b must be contiguous.
ArrayF32 matmul_f32_library(const ArrayF32& a, const ArrayF32& b);
// One row: native product then bias; more rows: the tiled in-order kernel.
ArrayF32 matmul_f32_native_bias(const ArrayF32& a, const ArrayF32& b, OptBias bias);

// Into kernels: `out` is a caller-owned [m, n] view.
void matmul_f32_native_into(const ArrayF32& a, const ArrayF32& b, OptBias bias, const ArrayF32& out);
void matmul_f32_tiled_into(const ArrayF32& a, const ArrayF32& b, OptBias bias, const ArrayF32& out);
// matmul_f32_native_into of the exactly widened f16 weights, bit for bit.
void matmul_f16_native_into(const ArrayF32& a, const Array<f16>& b, OptBias bias,
                            const ArrayF32& out);
void matmul_f32_library_into(const ArrayF32& a, const ArrayF32& b, OptBias bias,
                             const ArrayF32& out);

// Stop message of a failed equality check, showing both operands.
[[noreturn]] void assert_eq_failed(const char* message, size_t left, size_t right);

}  // namespace vemrix

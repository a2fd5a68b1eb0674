// Uploads of linear-layer weights [N, K] in the forms the GPU linear
// projection reads: F32 values, BF16 values two per word (even element in
// the low half), Q4_K and Q8_0 blocks as stored, Q6_K blocks each padded with
// two zero bytes to 212 bytes so every block starts on a word.
#pragma once

#include <cstdint>
#include <span>

#include "engine/tensor/quant_blocks.h"
#include "engine/gpu/device/tensor.h"
#include "engine/layer_weights/linear_weights.h"

namespace vemrix {

Result<GpuTensor> upload_linear_weight_f32(const std::shared_ptr<WgpuContext>& ctx,
                                           std::span<const float> values, size_t rows, size_t cols,
                                           const char* label);
Result<GpuTensor> upload_linear_weight_bf16(const std::shared_ptr<WgpuContext>& ctx,
                                            std::span<const uint16_t> bits, size_t rows,
                                            size_t cols, const char* label);
Result<GpuTensor> upload_linear_weight_q4k(const std::shared_ptr<WgpuContext>& ctx,
                                           std::span<const BlockQ4_K> blocks, size_t rows,
                                           size_t cols, const char* label);
Result<GpuTensor> upload_linear_weight_q6k(const std::shared_ptr<WgpuContext>& ctx,
                                           std::span<const BlockQ6_K> blocks, size_t rows,
                                           size_t cols, const char* label);

Result<GpuTensor> upload_linear_weight_q8_0(const std::shared_ptr<WgpuContext>& ctx,
                                            std::span<const BlockQ8_0> blocks, size_t rows,
                                            size_t cols, const char* label);

// A projection's weights in the GPU linear projection's form
// ([out_features, in_features]; F32 stored pre-transposed is transposed).
// F16 weights go up widened to F32 (exactly: no GPU kernel reads F16). The
// bias is not part of the projection (callers add it with the add-bias kernel).
Result<GpuTensor> upload_linear_layer_weight(const std::shared_ptr<WgpuContext>& ctx,
                                             const LinearWeights& weights,
                                             F32MatmulStrategy f32_strategy, const char* label);

// The Q6_K blocks with two zero bytes after each (212 bytes per block).
std::vector<uint8_t> pad_q6k_blocks(std::span<const BlockQ6_K> blocks);

}  // namespace vemrix

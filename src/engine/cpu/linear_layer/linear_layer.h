// LinearLayer: y = x·Wᵀ + b over f32 input rows, with W in one of six storage
// kinds behind a shared, immutable handle (copies of a layer share it): the
// CPU's projection. The weights themselves (LinearWeights) are what both
// devices load from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/layer_weights/linear_weights.h"
#include "engine/tensor/dtype.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

// The one projection type: y = x·Wᵀ + b.
struct LinearLayer {
    LinearWeights weights;
    std::optional<ArrayF32> bias;  // length out_features, contiguous
    F32MatmulStrategy f32_strategy = F32MatmulStrategy::Native;

    LinearLayer(LinearWeights w, std::optional<ArrayF32> b = std::nullopt,
                F32MatmulStrategy strategy = F32MatmulStrategy::Native);

    // Owned [out_features, in_features] weights; kind F32 / BF16, strategy Native.
    static LinearLayer new_f32(ArrayF32 weight, std::optional<ArrayF32> bias);
    static LinearLayer new_bf16(Array<bf16> weight, std::optional<ArrayF32> bias);
    // Block-quantized [rows = out_features, cols = in_features] weights.
    static LinearLayer new_q8_0(QuantizedMatrix<BlockQ8_0> m, std::optional<ArrayF32> bias);
    static LinearLayer new_q4_k(QuantizedMatrix<BlockQ4_K> m, std::optional<ArrayF32> bias);
    static LinearLayer new_q6_k(QuantizedMatrix<BlockQ6_K> m, std::optional<ArrayF32> bias);
    static LinearLayer new_f16(Array<f16> weight, std::optional<ArrayF32> bias);

    LinearWeights::Kind kind() const { return weights.kind(); }

    // (out_features, in_features).
    std::pair<size_t, size_t> shape() const;
    size_t out_features() const { return shape().first; }
    size_t in_features() const { return shape().second; }

    // input [rows, in_features] -> new [rows, out_features].
    ArrayF32 matmul(const ArrayF32& input) const;

    // The same product written into output [rows, out_features].
    void matmul_into(const ArrayF32& input, const ArrayF32& output) const;

    // A new layer with the weights quantized to `target` (F32/BF16/F16 ->
    // Q8_0 only); the bias is dropped with a warning. This layer is unchanged.
    Result<LinearLayer> quantize(DType target) const;

    // The F32 storage exactly as stored; other kinds stop.
    ArrayF32 f32_weights() const;
};

}  // namespace vemrix

// LinearLayer: y = x·Wᵀ + b over f32 input rows, with W in one of six storage
// kinds behind a shared, immutable handle (copies of a layer share it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/tensor/dtype.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

// How an F32 weight is laid out and which product runs.
enum class F32MatmulStrategy : uint8_t {
    PreTransposed = 0,  // [in_features, out_features], y = x·W
    Native = 1,         // [out_features, in_features], the native kernels
    Library = 2,        // [out_features, in_features], the dense GEMM routine
};

// Weight storage: a tagged variant of shared handles. The variant index is
// the kind's value (F32 0, BF16 1, F16 2, Q8_0 3, Q4_K 4, Q6_K 5).
class LinearWeights {
public:
    enum class Kind : uint8_t { F32 = 0, BF16 = 1, F16 = 2, Q8_0 = 3, Q4_K = 4, Q6_K = 5 };

    using F32Ptr = std::shared_ptr<const Array<float>>;
    using BF16Ptr = std::shared_ptr<const Array<bf16>>;
    using F16Ptr = std::shared_ptr<const Array<f16>>;
    using Q8_0Ptr = std::shared_ptr<const QuantizedMatrix<BlockQ8_0>>;
    using Q4_KPtr = std::shared_ptr<const QuantizedMatrix<BlockQ4_K>>;
    using Q6_KPtr = std::shared_ptr<const QuantizedMatrix<BlockQ6_K>>;
    using Storage = std::variant<F32Ptr, BF16Ptr, F16Ptr, Q8_0Ptr, Q4_KPtr, Q6_KPtr>;

    LinearWeights(Storage s);  // NOLINT: implicit from any handle
    template <typename P, typename = std::enable_if_t<std::is_constructible_v<Storage, P>>>
    LinearWeights(P p) : LinearWeights(Storage(std::move(p))) {}

    Kind kind() const { return static_cast<Kind>(s_.index()); }
    // The DType naming this kind in messages.
    DType dtype() const;
    const Storage& storage() const { return s_; }

    // The handle of one kind, or null when the weights are of another kind.
    const F32Ptr* f32() const { return std::get_if<F32Ptr>(&s_); }
    const BF16Ptr* bf16_weights() const { return std::get_if<BF16Ptr>(&s_); }
    const F16Ptr* f16_weights() const { return std::get_if<F16Ptr>(&s_); }
    const Q8_0Ptr* q8_0() const { return std::get_if<Q8_0Ptr>(&s_); }
    const Q4_KPtr* q4_k() const { return std::get_if<Q4_KPtr>(&s_); }
    const Q6_KPtr* q6_k() const { return std::get_if<Q6_KPtr>(&s_); }

private:
    Storage s_;
};

DType linear_kind_dtype(LinearWeights::Kind kind);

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

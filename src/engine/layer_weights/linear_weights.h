// The weight of one projection, y = x·Wᵀ + b: W in one of six storage kinds
// behind a shared, immutable handle, and how an F32 weight is laid out. Both
// devices load from it: the CPU's LinearLayer multiplies with it, the GPU
// uploads it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"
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

// (out_features, in_features) of weights held as `strategy` says (only F32
// weights may be stored pre-transposed).
std::pair<size_t, size_t> linear_weights_shape(const LinearWeights& weights,
                                               F32MatmulStrategy strategy);

}  // namespace vemrix

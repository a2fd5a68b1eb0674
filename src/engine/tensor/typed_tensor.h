// TypedTensor: one tensor in typed, owned CPU storage.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/tensor/dtype.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

class TypedTensor {
public:
    // Variant order (the tag): F32, BF16, F16, Q8_0, Q4_K, Q6_K.
    using Storage = std::variant<Array<float>, Array<bf16>, Array<f16>, QuantizedMatrix<BlockQ8_0>,
                                 QuantizedMatrix<BlockQ4_K>, QuantizedMatrix<BlockQ6_K>>;

    TypedTensor(Storage s) : s_(std::move(s)) {}
    template <typename T>
    TypedTensor(T value) : s_(std::move(value)) {}

    DType dtype() const;
    std::vector<size_t> shape() const;
    size_t tag() const { return s_.index(); }

    const Storage& storage() const& { return s_; }
    Storage& storage() & { return s_; }
    Storage&& storage() && { return std::move(s_); }

    // The bytes the storage takes (the whole element or block list; empty for
    // an array that is not in standard layout).
    std::span<const uint8_t> storage_bytes() const;
    // Whether the storage views bytes kept elsewhere (a weight file's mapping).
    bool is_borrowed() const;

    // Conversions to row-major f32 arrays; each consumes the tensor.
    Result<Array<float>> to_array1() &&;
    Result<Array<float>> to_array2() &&;
    Result<Array<float>> to_array3() &&;

private:
    Storage s_;
};

// Dequantizes a block matrix into a [rows, cols] f32 array (columns past the
// last whole block stay 0).
template <typename B>
Result<Array<float>> dequantize_matrix(const QuantizedMatrix<B>& m);

}  // namespace vemrix

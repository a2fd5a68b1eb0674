/*
 * Reads the type, shape and bytes of a tensor out of its storage variant and converts the tensor
 * to f32 arrays of rank 1, 2 or 3. In the visitors IsQuant tells block matrices, which carry rows
 * and cols, from plain arrays, which carry a shape. The conversions move the storage out, so the
 * tensor is spent after one call even when that call returns an error. Of the three, only
 * to_array2 accepts block matrices, which it hands to dequantize_matrix.
 */
#include "engine/tensor/typed_tensor.h"

#include "engine/tensor/dequantize.h"
#include "engine/tensor/q8_0_row_groups.h"
#include "engine/tensor/widen.h"

namespace vemrix {
namespace {

template <typename T>
struct IsQuant : std::false_type {};
template <typename B>
struct IsQuant<QuantizedMatrix<B>> : std::true_type {};

}  // namespace

DType TypedTensor::dtype() const {
    // The order must match the alternatives of Storage, because the variant's index picks the
    // entry: index 3 gives Q8_0. A type added to one list must be added at the same place in the
    // other.
    static constexpr DType kTags[] = {DType::F32,  DType::BF16, DType::F16,
                                      DType::Q8_0, DType::Q4_K, DType::Q6_K};
    return kTags[s_.index()];
}

std::vector<size_t> TypedTensor::shape() const {
    return std::visit(
        [](const auto& v) -> std::vector<size_t> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (IsQuant<V>::value) {
                return {v.rows, v.cols};
            } else {
                return v.shape().to_vector();
            }
        },
        s_);
}

std::span<const uint8_t> TypedTensor::storage_bytes() const {
    return std::visit(
        [](const auto& v) -> std::span<const uint8_t> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (IsQuant<V>::value) {
                return {reinterpret_cast<const uint8_t*>(v.blocks.data()),
                        v.blocks.size() * sizeof(v.blocks[0])};
            } else {
                // One span can describe the elements only when they lie contiguously in logical
                // order, so other layouts give an empty span.
                if (!v.is_standard_layout() || v.size() == 0) return {};
                return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(*v.data())};
            }
        },
        s_);
}

bool TypedTensor::is_borrowed() const {
    return std::visit(
        [](const auto& v) {
            if constexpr (IsQuant<std::decay_t<decltype(v)>>::value)
                return v.blocks.is_borrowed();
            else
                return v.is_borrowed();
        },
        s_);
}

template <typename B>
Result<Array<float>> dequantize_matrix(const QuantizedMatrix<B>& m) {
    constexpr size_t V = kBlockValues<B>;
    Array<float> out = Array<float>::zeros(Shape{m.rows, m.cols});
    // Rounds down to whole blocks: for a V of 32, 70 columns give 2 blocks per row, and columns 64
    // to 69 keep the zeros of `out`.
    const size_t bpr = m.cols / V;
    if (m.rows == 0) return out;
    // Dividing the block count avoids computing rows x bpr, which could overflow, and max keeps
    // the divisor from being 0. With 7 blocks, bpr 2 and 4 rows, 7 / 2 = 3 is less than 4, so this
    // stops before the loop reads past the list.
    if (m.blocks.size() / std::max<size_t>(bpr, 1) < m.rows && bpr > 0)
        invariant_stop("index out of range: block list shorter than rows x blocks per row");
    for (size_t r = 0; r < m.rows; ++r) {
        float* row = out.data() + r * m.cols;
        for (size_t b = 0; b < bpr; ++b) {
            std::span<float> dst(row + b * V, V);
            if constexpr (std::is_same_v<B, BlockQ8_0>) {
                dequantize_q8_0(q8_0_block_at(m, r, b), dst);  // either layout
            } else if constexpr (std::is_same_v<B, BlockQ4_K>) {
                dequantize_q4_k(m.blocks[r * bpr + b], dst);
            } else {
                dequantize_q6_k(m.blocks[r * bpr + b], dst);
            }
        }
    }
    return out;
}

// The template's body is in this source file, so other files can link only to the block types
// instantiated here. A new block type needs a line here and its own branch above, or it would fall
// into the Q6_K one.
template Result<Array<float>> dequantize_matrix(const QuantizedMatrix<BlockQ8_0>&);
template Result<Array<float>> dequantize_matrix(const QuantizedMatrix<BlockQ4_K>&);
template Result<Array<float>> dequantize_matrix(const QuantizedMatrix<BlockQ6_K>&);

Result<Array<float>> TypedTensor::to_array1() && {
    Storage s = std::move(s_);
    return std::visit(
        [&](auto& v) -> Result<Array<float>> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (IsQuant<V>::value) {
                // s_ has been moved from, but a moved-from variant keeps its alternative, so
                // dtype() still names the type.
                return make_error("Cannot convert quantized matrix type {} to Array1", dtype());
            } else if constexpr (std::is_same_v<V, Array<float>>) {
                return v.to_shape(Shape{v.size()});
            } else {
                return widen_to_f32(v).reshape(Shape{v.size()});
            }
        },
        s);
}

Result<Array<float>> TypedTensor::to_array2() && {
    // The shape must be read before the move, which may leave s_ without its dimensions.
    const std::vector<size_t> sh = shape();
    Storage s = std::move(s_);
    if (sh.size() < 2) return make_error("Cannot convert rank-{} tensor to Array2", sh.size());
    const Shape target{sh[0], sh[1]};
    return std::visit(
        [&](auto& v) -> Result<Array<float>> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (IsQuant<V>::value) {
                return dequantize_matrix(v);
            } else if constexpr (std::is_same_v<V, Array<float>>) {
                return v.to_shape(target);
            } else {
                // Ranks above 2 get this far, so the size decides: [2, 3, 1] passes as 2 x 3,
                // while [2, 3, 4] has 24 elements against 6 and is refused before the widening
                // copy is made.
                if (v.size() != target[0] * target[1]) return shape_error_incompatible_shape();
                return widen_to_f32(v).reshape(target);
            }
        },
        s);
}

Result<Array<float>> TypedTensor::to_array3() && {
    const std::vector<size_t> sh = shape();
    Storage s = std::move(s_);
    if (sh.size() != 3) return make_error("Cannot convert rank-{} tensor to Array3", sh.size());
    const Shape target{sh[0], sh[1], sh[2]};
    return std::visit(
        [&](auto& v) -> Result<Array<float>> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (IsQuant<V>::value) {
                return make_error("Cannot convert rank-{} tensor to Array3", 2);
            } else if constexpr (std::is_same_v<V, Array<float>>) {
                return v.to_shape(target);
            } else {
                return widen_to_f32(v).reshape(target);
            }
        },
        s);
}

}  // namespace vemrix

/*
 * Turns a RawTensor's bytes into a TypedTensor, either a dense array or a matrix of quantized
 * blocks. The two public functions switch on the stored dtype to pick an element or block type,
 * and a template for that type does the rest. Each template first proves that shape and byte count
 * agree, then checks the head size, and only then chooses between viewing the bytes in place and
 * copying them row by row. The copying path releases the source pages last, once nothing more is
 * read from them.
 */
#include "engine/weights/raw_conversion.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

#include "engine/base/ndarray.h"
#include "engine/tensor/mapped_pages.h"

namespace vemrix {
namespace {

// Rows of `row_bytes` each, copied from `src` to `dst`, optionally permuted.
void copy_raw_rows(const uint8_t* src, uint8_t* dst, size_t rows, size_t row_bytes,
                   std::optional<size_t> head_dim) {
    // Without a head size the rows keep their order, so one memcpy covers them. The size test
    // keeps an empty tensor, whose pointers may be null, away from memcpy.
    if (!head_dim) {
        if (rows * row_bytes > 0) std::memcpy(dst, src, rows * row_bytes);
        return;
    }
    // With h = 4, output rows 0, 1, 2, 3 come from stored rows 0, 2, 1, 3, and the next head
    // repeats the pattern from row 4.
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(dst + r * row_bytes, src + head_row_source(r, *head_dim) * row_bytes, row_bytes);
}

// Whether the tensor's bytes can be used in place: they have a keeper (the
// mapping they live in), lie aligned for T and are not a small tensor.
template <typename T>
bool can_borrow(const RawTensor& raw) {
    // Without an owner nothing would keep the bytes alive behind the view, and a misaligned
    // pointer must not be read as T.
    return raw.owner != nullptr && raw.bytes.size() >= kSmallTensorBytes &&
           reinterpret_cast<uintptr_t>(raw.bytes.data()) % alignof(T) == 0;
}

// Must pass before copy_raw_rows, since head_row_source divides by h and trusts whole, even heads.
// With h = 3, row 2 would be taken from row 3, outside its head.
Status check_heads(const RawTensor& raw, size_t rows, std::optional<size_t> head_dim) {
    if (!head_dim) return {};
    const size_t h = *head_dim;
    if (h == 0 || h % 2 != 0 || rows % h != 0)
        return make_error(
            "cannot restore the head row order of '{}': its {} rows are not whole heads of an even size {}",
            raw.name, rows, h);
    return {};
}

template <typename T>
Result<TypedTensor> dense_as(const RawTensor& raw, std::optional<size_t> head_dim) {
    if (raw.shape.size() > kMaxRank)
        return make_error("tensor '{}' has {} dimensions, more than the {} supported", raw.name, raw.shape.size(),
                          kMaxRank);
    // An empty shape leaves the product at 1, so a scalar needs exactly one element.
    size_t numel = 1;
    for (size_t d : raw.shape)
        if (__builtin_mul_overflow(numel, d, &numel)) return shape_error_incompatible_shape();
    // The remainder is tested as well because division truncates: 10 bytes read as float would
    // otherwise pass for 2 elements.
    if (raw.bytes.size() % sizeof(T) != 0 || raw.bytes.size() / sizeof(T) != numel)
        return shape_error_incompatible_shape();
    Shape shape;
    for (size_t d : raw.shape) shape.push_back(d);
    // Only matrices have head rows to reorder. Dropping the head size here lets other ranks skip
    // check_heads and still be borrowed.
    if (head_dim && raw.shape.size() != 2) head_dim.reset();
    const size_t rows = raw.shape.empty() ? 1 : raw.shape[0];
    VEMRIX_TRY_STATUS(check_heads(raw, rows, head_dim));
    if (!head_dim && can_borrow<T>(raw)) {
        // Used as stored: a view of the file's bytes, no copy.
        return TypedTensor(
            Array<T>::borrowed(reinterpret_cast<const T*>(raw.bytes.data()), shape, raw.owner));
    }
    Array<T> a = Array<T>::uninit(shape);
    // Zero rows must not reach the division. Otherwise it is exact, because the byte count was
    // matched to the shape above.
    const size_t row_bytes = rows == 0 ? 0 : raw.bytes.size() / rows;
    copy_raw_rows(raw.bytes.data(), reinterpret_cast<uint8_t*>(a.data()), rows, row_bytes,
                  head_dim);
    // Has to follow the copy, which is the last read of these bytes.
    drop_mapped_pages(raw.bytes);
    return TypedTensor(std::move(a));
}

template <typename B>
Result<TypedTensor> blocks_as(const RawTensor& raw, std::optional<size_t> head_dim) {
    constexpr size_t V = kBlockValues<B>;
    // A vector of blocks (a GGUF matrix of one row loses its unit dimension) is one row.
    if (raw.shape.empty() || raw.shape.size() > 2)
        return make_error("block-quantized tensor '{}' must have 1 or 2 dimensions, its shape is [{}]", raw.name,
                          fmt::join(raw.shape, ", "));
    const size_t rows = raw.shape.size() == 2 ? raw.shape[0] : 1;
    const size_t cols = raw.shape.back();
    if (cols % V != 0)
        return make_error("block-quantized tensor '{}' has rows of {} values, not whole {} blocks of {}", raw.name,
                          cols, dtype_name(raw.dtype), V);
    // Blocks per row. Rows are whole blocks, so a row can be moved as plain bytes without decoding
    // it.
    const size_t bpr = cols / V;
    size_t blocks = 0, need = 0;
    if (__builtin_mul_overflow(rows, bpr, &blocks) || __builtin_mul_overflow(blocks, sizeof(B), &need) ||
        need != raw.bytes.size())
        return make_error("tensor '{}' holds {} bytes but its shape [{}, {}] of {} needs {}", raw.name,
                          raw.bytes.size(), rows, cols, dtype_name(raw.dtype), need);
    VEMRIX_TRY_STATUS(check_heads(raw, rows, head_dim));
    QuantizedMatrix<B> m;
    m.rows = rows;
    m.cols = cols;
    if (!head_dim && can_borrow<B>(raw)) {
        m.blocks = BlockStore<B>::borrowed(reinterpret_cast<const B*>(raw.bytes.data()), blocks,
                                           raw.owner);
        return TypedTensor(std::move(m));
    }
    // The copy below fills every block, since the byte count was checked to equal rows * bpr *
    // sizeof(B).
    m.blocks.resize_for_overwrite(blocks);
    copy_raw_rows(raw.bytes.data(), reinterpret_cast<uint8_t*>(m.blocks.data()), rows,
                  bpr * sizeof(B), head_dim);
    // The rows now live in the copy: the pages they were read from need not stay.
    drop_mapped_pages(raw.bytes);
    return TypedTensor(std::move(m));
}

}  // namespace

Result<TypedTensor> dense_from_raw(const RawTensor& raw, std::optional<size_t> head_dim) {
    switch (raw.dtype) {
        case DType::F32: return dense_as<float>(raw, head_dim);
        case DType::F16: return dense_as<f16>(raw, head_dim);
        case DType::BF16: return dense_as<bf16>(raw, head_dim);
        // Callers choose between this function and blocks_from_raw by dtype, so another dtype here
        // is a programming error and not an Error result.
        default: invariant_stopf("dense_from_raw called for {}", raw.dtype);
    }
}

Result<TypedTensor> blocks_from_raw(const RawTensor& raw, std::optional<size_t> head_dim) {
    switch (raw.dtype) {
        case DType::Q8_0: return blocks_as<BlockQ8_0>(raw, head_dim);
        case DType::Q4_K: return blocks_as<BlockQ4_K>(raw, head_dim);
        case DType::Q6_K: return blocks_as<BlockQ6_K>(raw, head_dim);
        default: invariant_stopf("blocks_from_raw called for {}", raw.dtype);
    }
}

}  // namespace vemrix

// Copies a RawTensor's bytes into owned, aligned typed storage, optionally
// restoring the per-head row order of a GGUF query/key projection.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/base/result.h"
#include "engine/tensor/raw_tensor.h"
#include "engine/tensor/typed_tensor.h"

namespace vemrix {

// Row r of the output comes from row head_row_source(r, h) of the input:
// within each head of h rows, stored row 2k holds row k and stored row 2k+1
// holds row k + h/2.
inline size_t head_row_source(size_t r, size_t h) {
    const size_t j = r % h;
    const size_t base = r - j;
    const size_t half = h / 2;
    return j < half ? base + 2 * j : base + 2 * (j - half) + 1;
}

// Tensors used as stored are not copied: the result views the raw bytes in
// place (keeping raw.owner, the file's mapping) when they are aligned for the
// element or block type. Rows put back into checkpoint order, misaligned
// bytes and tensors under kSmallTensorBytes are copied into owned storage,
// and the pages of the mapping they were read from are dropped from the
// resident set. (A small tensor read in place, a norm between two large
// matrices that are converted at load, would map a whole folio of the file,
// up to 2 MiB of its neighbours' bytes, each time it is read.)
inline constexpr size_t kSmallTensorBytes = size_t{64} << 10;

//
// Dense F32/F16/BF16 tensor into its array variant. With `head_dim`, the rows
// of the 2-D tensor are put back into checkpoint order. A byte length that does
// not match the shape is the array library's shape error.
Result<TypedTensor> dense_from_raw(const RawTensor& raw, std::optional<size_t> head_dim = std::nullopt);

// Q8_0/Q4_K/Q6_K tensor into a QuantizedMatrix (rows = shape[0], cols = shape[1];
// a 1-D shape [n] is one row of n values),
// whole rows of blocks reordered with `head_dim` when given. Errors name the
// tensor: a shape of 0 or more than 2 dimensions, a row not made of whole blocks, a byte
// length that disagrees with the shape.
Result<TypedTensor> blocks_from_raw(const RawTensor& raw, std::optional<size_t> head_dim = std::nullopt);

}  // namespace vemrix

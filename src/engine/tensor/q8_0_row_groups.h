// Q8_0 weight rows interleaved in groups of sixteen, the layout the Q8_0
// product kernels read: one load brings the same quants of all sixteen rows,
// one lane per row, and a group is one forward stream.
//
// A group of kQ8GroupRows rows of bpr blocks takes exactly the bytes of its
// 16 * bpr blocks in row order (544 * bpr), laid out as
//   scales: f16 d of row i, block b at element 16 b + i (32 * bpr bytes);
//   quants: then 512 bytes per block b: the four quants 4t .. 4t+3 of row i
//           at byte 64 t + 4 i (t = 0 .. 7).
// Groups follow each other from the start of the block list; the rows past
// the last whole group stay in row order after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

inline constexpr size_t kQ8GroupRows = 16;

inline constexpr size_t q8_group_scale_bytes(size_t bpr) { return 2 * kQ8GroupRows * bpr; }
inline constexpr size_t q8_group_block_quant_bytes() { return kQ8GroupRows * QK8_0; }
inline constexpr size_t q8_group_bytes(size_t bpr) { return kQ8GroupRows * sizeof(BlockQ8_0) * bpr; }

// The start of group g (g < packed_rows / 16) of a packed matrix.
inline const uint8_t* q8_group_base(const QuantizedMatrix<BlockQ8_0>& m, size_t g) {
    return reinterpret_cast<const uint8_t*>(m.blocks.data()) + g * q8_group_bytes(m.blocks_per_row());
}

// Block b of row i (i < 16) of the group at `group`.
inline BlockQ8_0 q8_group_block(const uint8_t* group, size_t bpr, size_t i, size_t b) {
    BlockQ8_0 out;
    std::memcpy(&out.d, group + 2 * (kQ8GroupRows * b + i), 2);
    const uint8_t* q = group + q8_group_scale_bytes(bpr) + q8_group_block_quant_bytes() * b + 4 * i;
    for (size_t t = 0; t < QK8_0 / 4; ++t) std::memcpy(out.qs + 4 * t, q + 64 * t, 4);
    return out;
}

// True when m may be held in row groups: at least one whole group, whole
// blocks per row and exactly rows x blocks per row blocks.
bool q8_0_groupable(const QuantizedMatrix<BlockQ8_0>& m);

// Interleaves the whole groups of m in place (no second copy of the matrix;
// a matrix whose blocks are borrowed from a file is packed into an owned copy
// instead, read once); does nothing when m is already interleaved or not
// groupable. Groups are packed in parallel on the worker pool.
void q8_0_pack_row_groups(QuantizedMatrix<BlockQ8_0>& m);

// An owned copy of m (in row order) with its whole groups interleaved,
// written in one pass from m's blocks; a matrix that is not groupable is
// copied as it is.
QuantizedMatrix<BlockQ8_0> q8_0_packed_copy(const QuantizedMatrix<BlockQ8_0>& m);

// Block b of row r, whichever layout holds it.
inline BlockQ8_0 q8_0_block_at(const QuantizedMatrix<BlockQ8_0>& m, size_t r, size_t b) {
    const size_t bpr = m.blocks_per_row();
    if (r < m.packed_rows) return q8_group_block(q8_group_base(m, r / kQ8GroupRows), bpr, r % kQ8GroupRows, b);
    return m.blocks[r * bpr + b];
}

// The bpr blocks of row r in row order into out.
void q8_0_copy_row(const QuantizedMatrix<BlockQ8_0>& m, size_t r, BlockQ8_0* out);

// A copy of m with every row in row order.
QuantizedMatrix<BlockQ8_0> q8_0_row_order(const QuantizedMatrix<BlockQ8_0>& m);

}  // namespace vemrix

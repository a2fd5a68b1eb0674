// QuantizedMatrix: a [rows, cols] matrix of quantized blocks running along cols.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "engine/base/error.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/base/alloc_stats.h"

namespace vemrix {

template <typename B>
using BlockVec = std::vector<B, CountingStdAllocator<B>>;

template <typename B>
struct QuantizedMatrix {
    BlockVec<B> blocks;  // row order, except the first packed_rows rows (below)
    size_t rows = 0;
    size_t cols = 0;
    // Rows 0 .. packed_rows-1 are held interleaved in groups of rows (the
    // Q8_0 row groups of engine/tensor/q8_0_row_groups.h), in the same bytes
    // their blocks take in row order; the rows after them follow in row
    // order. Zero: every row in row order.
    size_t packed_rows = 0;

    static constexpr size_t values_per_block = kBlockValues<B>;
    size_t blocks_per_row() const { return cols / values_per_block; }

    // Blocks of row r (requires the list to hold them, in row order).
    std::span<const B> row(size_t r) const {
        if (r < packed_rows) invariant_stop("QuantizedMatrix::row: the row is held in interleaved row groups");
        const size_t bpr = blocks_per_row();
        return std::span<const B>(blocks.data() + r * bpr, bpr);
    }

    // Copies blocks from unaligned bytes (whole blocks only).
    static QuantizedMatrix from_bytes(std::span<const uint8_t> bytes, size_t rows, size_t cols) {
        QuantizedMatrix m;
        m.rows = rows;
        m.cols = cols;
        m.blocks.resize(bytes.size() / sizeof(B));
        if (!m.blocks.empty()) std::memcpy(m.blocks.data(), bytes.data(), m.blocks.size() * sizeof(B));
        return m;
    }
};

}  // namespace vemrix

// QuantizedMatrix: a [rows, cols] matrix of quantized blocks running along cols.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "engine/cpu/kernels/quant_blocks.h"
#include "engine/utils/alloc_stats.h"

namespace vemrix {

template <typename B>
using BlockVec = std::vector<B, CountingStdAllocator<B>>;

template <typename B>
struct QuantizedMatrix {
    BlockVec<B> blocks;  // row order
    size_t rows = 0;
    size_t cols = 0;

    static constexpr size_t values_per_block = kBlockValues<B>;
    size_t blocks_per_row() const { return cols / values_per_block; }

    // Blocks of row r (requires the list to hold them).
    std::span<const B> row(size_t r) const {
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

#include "engine/tensor/q8_0_row_groups.h"

#include <vector>

namespace vemrix {

bool q8_0_groupable(const QuantizedMatrix<BlockQ8_0>& m) {
    const size_t bpr = m.blocks_per_row();
    return m.packed_rows == 0 && m.rows >= kQ8GroupRows && bpr > 0 && m.cols % QK8_0 == 0 &&
           m.blocks.size() == m.rows * bpr;
}

void q8_0_pack_row_groups(QuantizedMatrix<BlockQ8_0>& m) {
    if (!q8_0_groupable(m)) return;
    const size_t bpr = m.blocks_per_row(), groups = m.rows / kQ8GroupRows;
    // One group's rows at a time pass through a buffer of their own size.
    std::vector<BlockQ8_0> rows(kQ8GroupRows * bpr);
    for (size_t g = 0; g < groups; ++g) {
        BlockQ8_0* src = m.blocks.data() + g * kQ8GroupRows * bpr;
        std::memcpy(rows.data(), src, rows.size() * sizeof(BlockQ8_0));
        auto* out = reinterpret_cast<uint8_t*>(src);
        uint8_t* quants = out + q8_group_scale_bytes(bpr);
        for (size_t b = 0; b < bpr; ++b)
            for (size_t i = 0; i < kQ8GroupRows; ++i) {
                const BlockQ8_0& blk = rows[i * bpr + b];
                std::memcpy(out + 2 * (kQ8GroupRows * b + i), &blk.d, 2);
                uint8_t* q = quants + q8_group_block_quant_bytes() * b + 4 * i;
                for (size_t t = 0; t < QK8_0 / 4; ++t) std::memcpy(q + 64 * t, blk.qs + 4 * t, 4);
            }
    }
    m.packed_rows = groups * kQ8GroupRows;
}

void q8_0_copy_row(const QuantizedMatrix<BlockQ8_0>& m, size_t r, BlockQ8_0* out) {
    const size_t bpr = m.blocks_per_row();
    if (r < m.packed_rows) {
        const uint8_t* g = q8_group_base(m, r / kQ8GroupRows);
        for (size_t b = 0; b < bpr; ++b) out[b] = q8_group_block(g, bpr, r % kQ8GroupRows, b);
    } else {
        std::memcpy(out, m.blocks.data() + r * bpr, bpr * sizeof(BlockQ8_0));
    }
}

QuantizedMatrix<BlockQ8_0> q8_0_row_order(const QuantizedMatrix<BlockQ8_0>& m) {
    QuantizedMatrix<BlockQ8_0> out;
    out.rows = m.rows;
    out.cols = m.cols;
    out.blocks = m.blocks;
    if (m.packed_rows == 0) return out;
    const size_t bpr = m.blocks_per_row();
    for (size_t r = 0; r < m.packed_rows; ++r) q8_0_copy_row(m, r, out.blocks.data() + r * bpr);
    return out;
}

}  // namespace vemrix

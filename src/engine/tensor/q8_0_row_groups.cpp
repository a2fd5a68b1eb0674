/*
 * Interleaves Q8_0 rows in groups of 16 and reads them back. Packing runs in place over owned
 * blocks, or into a new list when the source is borrowed, and both ways share q8_0_write_group. A
 * group fills exactly the bytes its rows had, so groups can be written in parallel and the rows
 * left over keep their offsets. packed_rows marks the boundary by which q8_0_copy_row chooses the
 * layout to read.
 */
#include "engine/tensor/q8_0_row_groups.h"

#include <algorithm>
#include <vector>

#include "engine/base/pool.h"
#include "engine/tensor/mapped_pages.h"

namespace vemrix {

bool q8_0_groupable(const QuantizedMatrix<BlockQ8_0>& m) {
    const size_t bpr = m.blocks_per_row();
    // An already interleaved matrix is refused, since packing it twice would scramble its rows.
    return m.packed_rows == 0 && m.rows >= kQ8GroupRows && bpr > 0 && m.cols % QK8_0 == 0 &&
           m.blocks.size() == m.rows * bpr;
}

namespace {

// Writes group g of rows, read in row order from `src` (16 * bpr blocks),
// interleaved into `out` (the group's 544 * bpr bytes).
void q8_0_write_group(const BlockQ8_0* src, size_t bpr, uint8_t* out) {
    uint8_t* quants = out + q8_group_scale_bytes(bpr);
    for (size_t b = 0; b < bpr; ++b)
        for (size_t i = 0; i < kQ8GroupRows; ++i) {
            const BlockQ8_0& blk = src[i * bpr + b];
            std::memcpy(out + 2 * (kQ8GroupRows * b + i), &blk.d, 2);
            // Row i = 3, block b = 1, t = 2 puts qs[8..11] at quant byte 512 + 12 + 128 = 652.
            uint8_t* q = quants + q8_group_block_quant_bytes() * b + 4 * i;
            for (size_t t = 0; t < QK8_0 / 4; ++t) std::memcpy(q + 64 * t, blk.qs + 4 * t, 4);
        }
}

// Groups per parallel task: about 1 MiB of blocks.
size_t q8_0_groups_per_task(size_t bpr) {
    // The floor of 1 covers groups larger than the target. bpr must not be 0 here, which
    // q8_0_groupable ensures for both callers.
    return std::max<size_t>(1, (size_t{1} << 20) / q8_group_bytes(bpr));
}

}  // namespace

void q8_0_pack_row_groups(QuantizedMatrix<BlockQ8_0>& m) {
    if (!q8_0_groupable(m)) return;
    if (m.blocks.is_borrowed()) {
        m = q8_0_packed_copy(m);
        return;
    }
    const size_t bpr = m.blocks_per_row(), groups = m.rows / kQ8GroupRows;
    BlockQ8_0* base = m.blocks.data();
    // One group's rows at a time pass through a buffer of their own size.
    pool::parallel_ranges(0, groups, q8_0_groups_per_task(bpr), [&](size_t g0, size_t g1) {
        std::vector<BlockQ8_0> rows(kQ8GroupRows * bpr);
        for (size_t g = g0; g < g1; ++g) {
            BlockQ8_0* src = base + g * kQ8GroupRows * bpr;
            // The interleaved group overwrites its own source bytes, so the rows are copied out
            // first.
            std::memcpy(rows.data(), src, rows.size() * sizeof(BlockQ8_0));
            q8_0_write_group(rows.data(), bpr, reinterpret_cast<uint8_t*>(src));
        }
    });
    // Set once the groups are written: 40 rows give 2 groups and packed_rows 32, with the last 8
    // rows untouched.
    m.packed_rows = groups * kQ8GroupRows;
}

QuantizedMatrix<BlockQ8_0> q8_0_packed_copy(const QuantizedMatrix<BlockQ8_0>& m) {
    if (!q8_0_groupable(m)) {
        QuantizedMatrix<BlockQ8_0> out = m;
        out.blocks.data();  // an owned copy
        return out;
    }
    const size_t bpr = m.blocks_per_row(), groups = m.rows / kQ8GroupRows;
    QuantizedMatrix<BlockQ8_0> out;
    out.rows = m.rows;
    out.cols = m.cols;
    out.blocks.resize_for_overwrite(m.blocks.size());
    const BlockQ8_0* src = m.blocks.data();
    BlockQ8_0* dst = out.blocks.data();
    const size_t group_blocks = kQ8GroupRows * bpr;
    pool::parallel_ranges(0, groups, q8_0_groups_per_task(bpr), [&](size_t g0, size_t g1) {
        for (size_t g = g0; g < g1; ++g)
            q8_0_write_group(src + g * group_blocks, bpr,
                             reinterpret_cast<uint8_t*>(dst + g * group_blocks));
        // Blocks read from a file's mapping are not read again: their pages
        // leave the resident set as the copy grows (nothing for other storage).
        if (m.blocks.is_borrowed())
            drop_mapped_pages(src + g0 * group_blocks,
                              (g1 - g0) * group_blocks * sizeof(BlockQ8_0));
    });
    const size_t tail = groups * kQ8GroupRows * bpr;
    if (m.blocks.size() > tail)
        std::memcpy(dst + tail, src + tail, (m.blocks.size() - tail) * sizeof(BlockQ8_0));
    // Runs after the tail has been read, and also covers folios that one task dropped and a
    // neighbour's reads brought back.
    if (m.blocks.is_borrowed()) drop_mapped_pages(src, m.blocks.size() * sizeof(BlockQ8_0));
    out.packed_rows = groups * kQ8GroupRows;
    return out;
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
    // Reads come from m because out is being overwritten; its packed_rows stays 0, and the rows
    // past the groups are already in place.
    for (size_t r = 0; r < m.packed_rows; ++r) q8_0_copy_row(m, r, out.blocks.data() + r * bpr);
    return out;
}

}  // namespace vemrix

/*
 * Multiplies float activations by block-quantized weight rows, spreading the work over the pool.
 * Activations are converted first, once per row, and the converted rows are then shared read-only
 * by the units that compute the output. A single row is split by features alone, while several
 * rows are cut into tiles of rows and features. Each unit writes its own part of the output, so
 * the units need no locking.
 */
#include "engine/cpu/ops/matmul/quant_matmul.h"
#include "engine/cpu/ops/matmul/work_split.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"

namespace vemrix {

namespace {

using matmul_split::for_each_feature_chunk;
using matmul_split::for_each_tile;

// Picks how many weight rows fit in 256 KiB, but at least 16. Rows of 4096 bytes give 64; rows of
// 65536 bytes give 4, which is raised to 16. The inner max avoids a division by zero when a row
// has no blocks.
size_t feature_block_for(size_t row_bytes) {
    const size_t fb = (256 * 1024) / std::max<size_t>(1, row_bytes);
    return std::max<size_t>(16, fb);
}

// Rows j0 .. j0+count-1 against one quantized activation row.
void dot_rows(size_t k, std::span<const BlockQ4_K> blocks, size_t j0, size_t count,
              std::span<const BlockQ8_K> y, float* out) {
    // A weight row takes bpr consecutive blocks, so row j0 starts at block j0 * bpr. With bpr 4,
    // j0 3 and count 2, the view covers blocks 12 to 19.
    const size_t bpr = k / QK_K;
    vec_dot_q4_k_rows(k, blocks.subspan(j0 * bpr, count * bpr), count, y, out);
}
void dot_rows(size_t k, std::span<const BlockQ6_K> blocks, size_t j0, size_t count,
              std::span<const BlockQ8_K> y, float* out) {
    const size_t bpr = k / QK_K;
    vec_dot_q6_k_rows(k, blocks.subspan(j0 * bpr, count * bpr), count, y, out);
}

template <typename B>
void kquant_impl(const float* a, size_t m, size_t k, size_t lda, std::span<const B> blocks, size_t n,
                 float* out) {
    const size_t bpr = k / QK_K;
    // With one row there is nothing to tile, and lda plays no part.
    if (m == 1) {
        BlockVec<BlockQ8_K> q = quantize_row_q8_k(std::span<const float>(a, k));
        const std::span<const BlockQ8_K> qs(q);
        for_each_feature_chunk(n, [&](size_t lo, size_t hi) { dot_rows(k, blocks, lo, hi - lo, qs, out + lo); });
        return;
    }
    if (m == 0) return;
    // The division for bpr drops any remainder, so a bad k has to stop here, before the buffer is
    // sized from bpr and the pool starts.
    if (k % QK_K != 0) quantize_row_q8_k(std::span<const float>(a, k));  // stops with its message
    BlockVec<BlockQ8_K> q(m * bpr);
    // Row r of the input starts at r * lda but its blocks are packed at r * bpr, so units write
    // disjoint slices.
    pool::parallel_for(0, m, [&](size_t r) {
        quantize_row_q8_k_into(std::span<const float>(a + r * lda, k),
                               std::span<BlockQ8_K>(q.data() + r * bpr, bpr));
    });
    // The row block of 16 is a multiple of four, so only the last row block can leave rows over
    // from the four-row kernel.
    for_each_tile(m, n, 16, feature_block_for(bpr * sizeof(B)),
                  [&](size_t r0, size_t r1, size_t j0, size_t j1) {
                      size_t r = r0;
                      if constexpr (std::is_same_v<B, BlockQ4_K>) {
                          // Four rows share each weight block's unpacking.
                          for (; r + 4 <= r1; r += 4) {
                              std::array<std::span<const BlockQ8_K>, 4> ys;
                              for (size_t t = 0; t < 4; ++t) ys[t] = std::span<const BlockQ8_K>(q.data() + (r + t) * bpr, bpr);
                              vec_dot_q4_k_rows4(k, blocks.subspan(j0 * bpr, (j1 - j0) * bpr), j1 - j0, ys,
                                                 out + r * n + j0, n);
                          }
                      }
                      // Takes the rows left after the groups of four: a tile of 6 Q4_K rows leaves
                      // 2. For Q6_K, r is still r0 and this loop does the whole tile.
                      for (; r < r1; ++r) {
                          const std::span<const BlockQ8_K> qs(q.data() + r * bpr, bpr);
                          dot_rows(k, blocks, j0, j1 - j0, qs, out + r * n + j0);
                      }
                  });
}

}  // namespace

void q8_0_matmul(const float* a, size_t m, size_t k, std::span<const BlockQ8_0> blocks, size_t n,
                 float* out) {
    const size_t bpr = k / QK8_0;
    if (m == 1) {
        // The activation row is laid out once and shared by every chunk.
        const Q8_0Activation act(std::span<const float>(a, k));
        for_each_feature_chunk(n, [&](size_t lo, size_t hi) {
            act.matvec(std::span<float>(out + lo, hi - lo), blocks.subspan(lo * bpr, (hi - lo) * bpr), k);
        });
        return;
    }
    // The optionals let the vector be sized up front, so each unit builds its activation in its
    // own slot without moving the others.
    std::vector<std::optional<Q8_0Activation>> acts(m);
    pool::parallel_for(0, m, [&](size_t r) { acts[r].emplace(std::span<const float>(a + r * k, k)); });
    for_each_tile(m, n, 16, feature_block_for(bpr * sizeof(BlockQ8_0)),
                  [&](size_t r0, size_t r1, size_t j0, size_t j1) {
                      std::vector<const Q8_0Activation*> rows;
                      // The pointers refer into acts, which outlives the tiles. Entry 0 stands for
                      // row r0, which is why the output pointer starts at r0 * n + j0.
                      for (size_t r = r0; r < r1; ++r) rows.push_back(&*acts[r]);
                      q8_0_matmul_rows(rows, blocks.subspan(j0 * bpr, (j1 - j0) * bpr), k, j1 - j0,
                                       out + r0 * n + j0, n);
                  });
}

void kquant_matmul(const float* a, size_t m, size_t k, size_t lda, std::span<const BlockQ4_K> blocks,
                   size_t n, float* out) {
    kquant_impl(a, m, k, lda, blocks, n, out);
}
void kquant_matmul(const float* a, size_t m, size_t k, size_t lda, std::span<const BlockQ6_K> blocks,
                   size_t n, float* out) {
    kquant_impl(a, m, k, lda, blocks, n, out);
}

}  // namespace vemrix

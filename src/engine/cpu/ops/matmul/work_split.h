// How the matrix products cut their work into pool units. Each output element
// belongs to exactly one unit, so results never depend on the thread count.
#pragma once

#include <algorithm>
#include <cstddef>

#include "engine/base/error.h"
#include "engine/base/pool.h"

namespace vemrix::matmul_split {

// Single-row split: consecutive chunks of ceil(n / T) features, one unit each.
template <typename F>
void for_each_feature_chunk(size_t n, F&& f) {
    const size_t t = std::max<size_t>(1, pool::num_threads());
    const size_t chunk = n / t + (n % t != 0 ? 1 : 0);
    if (chunk == 0) invariant_stop("chunk_size must not be zero");
    const size_t units = (n + chunk - 1) / chunk;
    pool::parallel_for(0, units, [&](size_t c) {
        const size_t lo = c * chunk;
        f(lo, std::min(n, lo + chunk));
    });
}

// Multi-row products: (row block, feature block) units, so weight rows are
// reused from cache.
template <typename F>
void for_each_tile(size_t m, size_t n, size_t row_block, size_t feat_block, F&& f) {
    if (m == 0 || n == 0) return;
    const size_t rb = (m + row_block - 1) / row_block;
    const size_t fb = (n + feat_block - 1) / feat_block;
    pool::parallel_for(0, rb * fb, [&](size_t u) {
        const size_t r0 = (u / fb) * row_block, j0 = (u % fb) * feat_block;
        f(r0, std::min(m, r0 + row_block), j0, std::min(n, j0 + feat_block));
    });
}

}  // namespace vemrix::matmul_split

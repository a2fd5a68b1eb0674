// How the matrix products cut their work into pool units. Each output element
// belongs to exactly one unit, and a unit computes it by the same in-order
// loop whichever thread runs it, so results never depend on the thread count.
//
// Single-row products hand out small units of rows through one shared counter
// instead of one equal slice per thread: a thread that is late or slowed by
// its neighbours simply takes fewer units, and no thread idles while another
// still holds a long slice.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <utility>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/base/spin_team.h"

namespace vemrix::matmul_split {

// Most rows of one dynamic unit; fewer when that would leave fewer than four
// units per thread. Always a multiple of 16 (the row kernels' groups and the
// Q8_0 row groups), at least 16.
inline size_t unit_rows(size_t n, size_t threads) {
    constexpr size_t kMaxRows = 64, kMinRows = 16;
    const size_t wanted = 4 * std::max<size_t>(1, threads);
    size_t rows = (n + wanted - 1) / wanted;
    rows = (rows + kMinRows - 1) / kMinRows * kMinRows;
    return std::clamp(rows, kMinRows, kMaxRows);
}

namespace detail {
// f(u) for every u in [0, units), handed out one at a time through a shared
// counter to at most one participant per pool thread; `run(t, body)` runs
// body(p) on the t participants. The caller's thread works too.
template <typename Run, typename F>
void for_each_unit_with(size_t units, F&& f, Run&& run) {
    if (units == 0) return;
    const size_t t = std::min(units, std::max<size_t>(1, pool::num_threads()));
    if (t == 1) {
        for (size_t u = 0; u < units; ++u) f(u);
        return;
    }
    std::atomic<size_t> next{0};
    run(t, [&](size_t) {
        for (size_t u = next.fetch_add(1, std::memory_order_relaxed); u < units;
             u = next.fetch_add(1, std::memory_order_relaxed))
            f(u);
    });
}

// One participant's share of for_each_unit_ahead_with: f(u, v) for the units
// it takes from `next`, one of t participants.
template <bool kShared, typename F>
void take_units_ahead(std::atomic<size_t>& next, size_t units, size_t t, F&& f) {
    size_t u = next.fetch_add(1, std::memory_order_relaxed);
    while (u < units) {
        const bool ahead = !kShared || next.load(std::memory_order_relaxed) + t <= units;
        const size_t v = ahead ? next.fetch_add(1, std::memory_order_relaxed) : units;
        f(u, v);
        u = ahead ? v : next.fetch_add(1, std::memory_order_relaxed);
    }
}

// f(u, v) for every u in [0, units) as for_each_unit_with, where v is the
// unit the same participant runs next (units or more when none): a
// participant takes its next unit as it starts one, so the kernels can
// request that unit's first rows while they finish the current one. Each
// unit still runs exactly once.
// With kShared, a participant takes its next unit ahead only while at least
// one unit is left for each of the other participants: near the end every
// participant takes a unit only when it is free to run it, so a region of
// few units (as few as there are participants) runs them side by side
// instead of one participant holding two while another has none.
template <bool kShared = false, typename Run, typename F>
void for_each_unit_ahead_with(size_t units, F&& f, Run&& run) {
    if (units == 0) return;
    const size_t t = std::min(units, std::max<size_t>(1, pool::num_threads()));
    if (t == 1) {
        for (size_t u = 0; u < units; ++u) f(u, u + 1);
        return;
    }
    std::atomic<size_t> next{0};
    run(t, [&](size_t) { take_units_ahead<kShared>(next, units, t, f); });
}
}  // namespace detail

// f(u) for every u in [0, units) on the pool's tasks (see for_each_unit_with).
template <typename F>
void for_each_unit(size_t units, F&& f) {
    detail::for_each_unit_with(units, std::forward<F>(f),
                               [](size_t t, auto&& body) { pool::parallel_for(0, t, body); });
}

// f(u, v) for every u in [0, units) on the pool's tasks, where v is the unit
// the same participant runs next (units or more when none; see
// for_each_unit_ahead_with: the last units are not taken ahead).
template <typename F>
void for_each_unit_ahead(size_t units, F&& f) {
    detail::for_each_unit_ahead_with<true>(units, std::forward<F>(f),
                                           [](size_t t, auto&& body) { pool::parallel_for(0, t, body); });
}

// f(u, v, p) for every u in [0, units) as for_each_unit_ahead (v the unit
// participant p runs next), on one participant per pool thread however few
// the units are; each participant p then runs after(p) once no unit is left
// for it. Where participants can share a unit's work, those left without a
// unit help the others finish theirs instead of waiting for them.
template <typename F, typename After>
void for_each_unit_ahead_then(size_t units, F&& f, After&& after) {
    const size_t t = std::max<size_t>(1, pool::num_threads());
    std::atomic<size_t> next{0};
    auto body = [&](size_t p) {
        detail::take_units_ahead<true>(next, units, t, [&](size_t u, size_t v) { f(u, v, p); });
        after(p);
    };
    if (t == 1) {
        body(0);
        return;
    }
    pool::parallel_for(0, t, body);
}

// The same on the spinning team, for the short regions of single-row products
// and decode attention (tens of microseconds each, several per layer), where
// the pool took longer to start all its threads than some regions last. The
// multi-row products stay on the pool: its workers, spinning after the other
// loops of a prompt, would share the CPUs with the team's helpers.
template <typename F>
void for_each_row_unit(size_t units, F&& f) {
    detail::for_each_unit_with(units, std::forward<F>(f),
                               [](size_t t, auto&& body) { pool::team_for(t, body); });
}

// The units of one single-row product of n rows: units of `rows` rows, and,
// when `tail` is set, the last rows (enough to keep every other thread busy
// while one finishes a full unit) in quarter units, so that the threads of a
// region finish within a small unit of each other instead of a full one.
struct FeatureUnits {
    size_t n = 0, rows = 0, small = 0, head = 0, big = 0, count = 0;
    FeatureUnits() = default;
    FeatureUnits(size_t n_, size_t rows_, size_t threads, bool tail) : n(n_), rows(rows_) {
        small = std::max<size_t>(16, rows / 4 / 16 * 16);
        const size_t tail_rows = tail && threads > 1 ? threads * rows : 0;
        head = n > tail_rows ? (n - tail_rows) / small * small : 0;
        big = (head + rows - 1) / rows;
        count = big + (n - head + small - 1) / small;
    }
    // Rows [lo, hi) of unit u < count.
    void range(size_t u, size_t& lo, size_t& hi) const {
        if (u < big) {
            lo = u * rows;
            hi = std::min(head, lo + rows);
        } else {
            lo = head + (u - big) * small;
            hi = std::min(n, lo + small);
        }
    }
};

// Single-row split of n features: f(lo, hi) over dynamic units of unit_rows
// rows (smaller ones at the end). A product without features is a broken
// caller contract here.
template <typename F>
void for_each_feature_chunk(size_t n, F&& f) {
    if (n == 0) invariant_stop("chunk_size must not be zero");
    const size_t threads = pool::num_threads();
    const FeatureUnits units(n, unit_rows(n, threads), threads, true);
    for_each_row_unit(units.count, [&](size_t u) {
        size_t lo, hi;
        units.range(u, lo, hi);
        f(lo, hi);
    });
}

// for_each_feature_chunk for products that stream their weight rows:
// f(lo, hi, next_lo, next_hi), where [next_lo, next_hi) are the rows the same
// thread takes next (empty when none).
template <typename F>
void for_each_feature_chunk_ahead(size_t n, F&& f) {
    if (n == 0) invariant_stop("chunk_size must not be zero");
    const size_t threads = pool::num_threads();
    const FeatureUnits units(n, unit_rows(n, threads), threads, true);
    detail::for_each_unit_ahead_with(
        units.count,
        [&](size_t u, size_t v) {
            size_t lo, hi, nlo = 0, nhi = 0;
            units.range(u, lo, hi);
            if (v < units.count) units.range(v, nlo, nhi);
            f(lo, hi, nlo, nhi);
        },
        [](size_t t, auto&& body) { pool::team_for(t, body); });
}

// Several single-row products in one parallel region: f(p, lo, hi) over
// dynamic units of the features of product p (sizes[p] features each), so one
// fork serves them all and the short products fill the long ones' tail.
// The units of several single-row products in one numbering, product
// after product.
struct MultiFeatureUnits {
    static constexpr size_t kMaxProducts = 8;
    FeatureUnits units[kMaxProducts] = {};
    size_t first_unit[kMaxProducts + 1] = {};
    size_t products = 0;
    explicit MultiFeatureUnits(std::span<const size_t> sizes) : products(sizes.size()) {
        if (sizes.size() > kMaxProducts) invariant_stop("for_each_feature_chunk_multi: too many products");
        size_t total = 0;
        for (size_t n : sizes) total += n;
        const size_t threads = pool::num_threads();
        const size_t rows = unit_rows(total, threads);
        // Only the last product's units end the region: it alone gets the small ones.
        for (size_t p = 0; p < sizes.size(); ++p) {
            units[p] = FeatureUnits(sizes[p], rows, threads, p + 1 == sizes.size());
            first_unit[p + 1] = first_unit[p] + units[p].count;
        }
    }
    size_t count() const { return first_unit[products]; }
    // Product p and its rows [lo, hi) of unit u < count().
    void range(size_t u, size_t& p, size_t& lo, size_t& hi) const {
        p = 0;
        while (u >= first_unit[p + 1]) ++p;
        units[p].range(u - first_unit[p], lo, hi);
    }
};

template <typename F>
void for_each_feature_chunk_multi(std::span<const size_t> sizes, F&& f) {
    const MultiFeatureUnits units(sizes);
    if (units.count() == 0) return;
    for_each_row_unit(units.count(), [&](size_t u) {
        size_t p, lo, hi;
        units.range(u, p, lo, hi);
        f(p, lo, hi);
    });
}

// The same with the unit the thread takes next (see
// for_each_feature_chunk_ahead): f(p, lo, hi, next_p, next_lo, next_hi),
// next_p = sizes.size() when none.
template <typename F>
void for_each_feature_chunk_multi_ahead(std::span<const size_t> sizes, F&& f) {
    const MultiFeatureUnits units(sizes);
    if (units.count() == 0) return;
    detail::for_each_unit_ahead_with(
        units.count(),
        [&](size_t u, size_t v) {
            size_t p, lo, hi, np = sizes.size(), nlo = 0, nhi = 0;
            units.range(u, p, lo, hi);
            if (v < units.count()) units.range(v, np, nlo, nhi);
            f(p, lo, hi, np, nlo, nhi);
        },
        [](size_t t, auto&& body) { pool::team_for(t, body); });
}

// Multi-row products: (row block, feature block) units, so weight rows are
// reused from cache.
template <typename F>
void for_each_tile(size_t m, size_t n, size_t row_block, size_t feat_block, F&& f) {
    if (m == 0 || n == 0) return;
    const size_t rb = (m + row_block - 1) / row_block;
    const size_t fb = (n + feat_block - 1) / feat_block;
    for_each_unit(rb * fb, [&](size_t u) {
        const size_t r0 = (u / fb) * row_block, j0 = (u % fb) * feat_block;
        f(r0, std::min(m, r0 + row_block), j0, std::min(n, j0 + feat_block));
    });
}

// Tiles of several products with m rows each in one parallel region:
// f(p, r0, r1, j0, j1); product p has sizes[p] features and feature blocks of
// feat_blocks[p].
template <typename F>
void for_each_tile_multi(size_t m, std::span<const size_t> sizes, size_t row_block,
                         std::span<const size_t> feat_blocks, F&& f) {
    constexpr size_t kMaxProducts = 8;
    if (sizes.size() > kMaxProducts || feat_blocks.size() != sizes.size())
        invariant_stop("for_each_tile_multi: bad product list");
    if (m == 0) return;
    const size_t rb = (m + row_block - 1) / row_block;
    size_t fb[kMaxProducts] = {}, first_unit[kMaxProducts + 1] = {};
    for (size_t p = 0; p < sizes.size(); ++p) {
        fb[p] = (sizes[p] + feat_blocks[p] - 1) / feat_blocks[p];
        first_unit[p + 1] = first_unit[p] + rb * fb[p];
    }
    for_each_unit(first_unit[sizes.size()], [&](size_t u) {
        size_t p = 0;
        while (u >= first_unit[p + 1]) ++p;
        const size_t v = u - first_unit[p];
        const size_t r0 = (v / fb[p]) * row_block, j0 = (v % fb[p]) * feat_blocks[p];
        f(p, r0, std::min(m, r0 + row_block), j0, std::min(sizes[p], j0 + feat_blocks[p]));
    });
}

}  // namespace vemrix::matmul_split

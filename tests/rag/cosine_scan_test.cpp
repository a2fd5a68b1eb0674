// The parallel cosine top-k scan: the same hits, scores and order as one
// sequential pass ranking every row, at every thread count, across unit
// boundaries, with ties, zero rows and NaN rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "rag/cosine_scan.h"
#include "search/types.h"

namespace vemrix {
namespace {

std::vector<std::pair<uint64_t, float>> cosine_scan_reference(const std::vector<float>& q, float qn,
                                                              const std::vector<float>& rows, size_t dim,
                                                              size_t k) {
    const size_t n = rows.size() / dim;
    std::vector<float> dots(n), sq(n);
    dot_and_sqnorm_rows(q.data(), rows.data(), n, dim, dots.data(), sq.data());
    std::vector<std::pair<uint64_t, float>> all(n);
    for (size_t r = 0; r < n; ++r) {
        const float rn = std::sqrt(sq[r]);
        all[r] = {r, rn < 1e-9f ? 0.0f : dots[r] / (qn * rn)};
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return score_ranks_before(a.second, b.second); });
    all.resize(std::min(k, n));
    return all;
}

TEST(CosineScan, TopKEqualsASequentialFullRanking) {
    std::mt19937 rng(91);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const size_t dim = 37;
    for (size_t n : {0u, 1u, 511u, 512u, 513u, 3000u, 20000u}) {
        std::vector<float> rows(n * dim);
        for (auto& v : rows) v = g(rng);
        // Duplicated rows (equal scores across units), zero rows and NaN rows.
        for (size_t r = 7; r < n; r += 97) std::memcpy(&rows[r * dim], &rows[3 * dim], dim * sizeof(float));
        for (size_t r = 11; r < n; r += 301) std::fill_n(&rows[r * dim], dim, 0.0f);
        for (size_t r = 600; r < n; r += 4099) rows[r * dim + 5] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> q(dim);
        for (auto& v : q) v = g(rng);
        float qq = 0.0f;
        for (float v : q) qq += v * v;
        const float qn = std::sqrt(qq);
        // Small k (each thread's best k), k near a quarter of the rows (where
        // every score is kept instead), k beyond the row count.
        for (size_t k : {size_t{1}, size_t{10}, size_t{700}, n / 4, n / 4 + 1, n + 5}) {
            const auto want = cosine_scan_reference(q, qn, rows, dim, k);
            for (size_t threads : {1u, 2u, 8u}) {
                const auto got = pool::with_threads(threads, [&] { return cosine_top_k(q.data(), qn, rows.data(), n, dim, k); });
                ASSERT_EQ(got.size(), want.size()) << n << " " << k;
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].first, want[i].first) << "n " << n << " k " << k << " at " << i;
                    EXPECT_EQ(std::memcmp(&got[i].second, &want[i].second, 4), 0);
                }
            }
        }
    }
    EXPECT_TRUE(cosine_top_k(nullptr, 1.0f, nullptr, 10, 4, 0).empty());
}

}  // namespace
}  // namespace vemrix

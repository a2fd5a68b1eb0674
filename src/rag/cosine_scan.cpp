#include "rag/cosine_scan.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rag/cosine_scan.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void DotAndSqnormRows(const float* HWY_RESTRICT q, const float* HWY_RESTRICT rows, size_t n_rows,
                      size_t dim, float* HWY_RESTRICT dots, float* HWY_RESTRICT sqnorms) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    for (size_t r = 0; r < n_rows; ++r) {
        const float* HWY_RESTRICT row = rows + r * dim;
        auto a0 = hn::Zero(d), a1 = hn::Zero(d), b0 = hn::Zero(d), b1 = hn::Zero(d);
        size_t i = 0;
        for (; i + 2 * N <= dim; i += 2 * N) {
            const auto x0 = hn::LoadU(d, row + i), x1 = hn::LoadU(d, row + i + N);
            a0 = hn::MulAdd(hn::LoadU(d, q + i), x0, a0);
            a1 = hn::MulAdd(hn::LoadU(d, q + i + N), x1, a1);
            b0 = hn::MulAdd(x0, x0, b0);
            b1 = hn::MulAdd(x1, x1, b1);
        }
        for (; i + N <= dim; i += N) {
            const auto x0 = hn::LoadU(d, row + i);
            a0 = hn::MulAdd(hn::LoadU(d, q + i), x0, a0);
            b0 = hn::MulAdd(x0, x0, b0);
        }
        float dot = hn::GetLane(hn::SumOfLanes(d, hn::Add(a0, a1)));
        float nn = hn::GetLane(hn::SumOfLanes(d, hn::Add(b0, b1)));
        for (; i < dim; ++i) {
            dot += q[i] * row[i];
            nn += row[i] * row[i];
        }
        dots[r] = dot;
        sqnorms[r] = nn;
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <algorithm>
#include <cmath>

#include "engine/base/pool.h"
#include "search/types.h"

namespace vemrix {

HWY_EXPORT(DotAndSqnormRows);

void dot_and_sqnorm_rows(const float* q, const float* rows, size_t n_rows, size_t dim, float* dots,
                         float* sqnorms) {
    HWY_DYNAMIC_DISPATCH(DotAndSqnormRows)(q, rows, n_rows, dim, dots, sqnorms);
}

void dot_and_sqnorm_rows_scalar(const float* q, const float* rows, size_t n_rows, size_t dim,
                                float* dots, float* sqnorms) {
    for (size_t r = 0; r < n_rows; ++r) {
        const float* row = rows + r * dim;
        float dot = 0.0f, nn = 0.0f;
        for (size_t i = 0; i < dim; ++i) {
            dot += q[i] * row[i];
            nn += row[i] * row[i];
        }
        dots[r] = dot;
        sqnorms[r] = nn;
    }
}

namespace {

using Hit = std::pair<uint64_t, float>;

bool hit_before(const Hit& a, const Hit& b) {
    if (score_ranks_before(a.second, b.second)) return true;
    if (score_ranks_before(b.second, a.second)) return false;
    return a.first < b.first;
}

// Keeps the best k of hits (unordered).
void keep_best(std::vector<Hit>& hits, size_t k) {
    if (hits.size() <= k) return;
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), hit_before);
    hits.resize(k);
}

}  // namespace

std::vector<std::pair<uint64_t, float>> cosine_top_k(const float* q, float qn, const float* rows,
                                                     size_t n_rows, size_t dim, size_t k) {
    std::vector<Hit> out;
    if (n_rows == 0 || k == 0) return out;
    // Units of rows small enough to spread over every core and to keep their
    // scores in L1, large enough that a unit's scan outweighs its hand-out.
    constexpr size_t kUnitRows = 512;
    const size_t units = (n_rows + kUnitRows - 1) / kUnitRows;
    std::vector<std::vector<Hit>> best(units);
    pool::parallel_for(0, units, [&](size_t u) {
        const size_t lo = u * kUnitRows, n = std::min(kUnitRows, n_rows - lo);
        float dots[kUnitRows], sq[kUnitRows];
        dot_and_sqnorm_rows(q, rows + lo * dim, n, dim, dots, sq);
        std::vector<Hit>& hits = best[u];
        hits.resize(n);
        for (size_t r = 0; r < n; ++r) {
            const float rn = std::sqrt(sq[r]);
            hits[r] = {lo + r, rn < 1e-9f ? 0.0f : dots[r] / (qn * rn)};
        }
        keep_best(hits, k);
    });
    for (auto& b : best) out.insert(out.end(), b.begin(), b.end());
    keep_best(out, k);
    std::sort(out.begin(), out.end(), hit_before);
    return out;
}

}  // namespace vemrix
#endif

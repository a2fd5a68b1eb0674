#include "rag/cosine_scan.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rag/cosine_scan.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One core alone keeps too few memory reads in flight to stream at the
// memory's rate: while a row is summed, the lines about 4 KiB further on are
// requested ahead (a prefetch changes no result).
constexpr size_t kCosineAheadBytes = 4096;

// One row's sums: vector partial sums over the row, then the lanes, then the
// scalar tail (the same operations in the same order for every row, however
// many rows are in flight).
struct RowSums {
    float dot, nn;
};

template <class D, class V>
HWY_INLINE RowSums FinishRow(D d, V a0, V a1, V b0, V b1, const float* HWY_RESTRICT q,
                             const float* HWY_RESTRICT row, size_t i, size_t dim) {
    float dot = hn::GetLane(hn::SumOfLanes(d, hn::Add(a0, a1)));
    float nn = hn::GetLane(hn::SumOfLanes(d, hn::Add(b0, b1)));
    for (; i < dim; ++i) {
        dot += q[i] * row[i];
        nn += row[i] * row[i];
    }
    return {dot, nn};
}

void DotAndSqnormRows(const float* HWY_RESTRICT q, const float* HWY_RESTRICT rows, size_t n_rows,
                      size_t dim, float* HWY_RESTRICT dots, float* HWY_RESTRICT sqnorms) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    const size_t line_floats = 64 / sizeof(float);
    const size_t ahead = kCosineAheadBytes / sizeof(float);
    const size_t total = n_rows * dim;
    auto prefetch_ahead = [&](size_t r0, size_t r1) {
        for (size_t i = r0 * dim + ahead; i < r1 * dim + ahead && i < total; i += line_floats)
            hwy::Prefetch(rows + i);
    };
    size_t r = 0;
    // Two rows at a time: twice the independent sums in flight, each row's
    // own sums computed exactly as alone.
    for (; r + 2 <= n_rows; r += 2) {
        const float* HWY_RESTRICT ra = rows + r * dim;
        const float* HWY_RESTRICT rb = ra + dim;
        prefetch_ahead(r, r + 2);
        auto a0 = hn::Zero(d), a1 = hn::Zero(d), b0 = hn::Zero(d), b1 = hn::Zero(d);
        auto c0 = hn::Zero(d), c1 = hn::Zero(d), e0 = hn::Zero(d), e1 = hn::Zero(d);
        size_t i = 0;
        for (; i + 2 * N <= dim; i += 2 * N) {
            const auto q0 = hn::LoadU(d, q + i), q1 = hn::LoadU(d, q + i + N);
            const auto x0 = hn::LoadU(d, ra + i), x1 = hn::LoadU(d, ra + i + N);
            const auto y0 = hn::LoadU(d, rb + i), y1 = hn::LoadU(d, rb + i + N);
            a0 = hn::MulAdd(q0, x0, a0);
            a1 = hn::MulAdd(q1, x1, a1);
            b0 = hn::MulAdd(x0, x0, b0);
            b1 = hn::MulAdd(x1, x1, b1);
            c0 = hn::MulAdd(q0, y0, c0);
            c1 = hn::MulAdd(q1, y1, c1);
            e0 = hn::MulAdd(y0, y0, e0);
            e1 = hn::MulAdd(y1, y1, e1);
        }
        for (; i + N <= dim; i += N) {
            const auto q0 = hn::LoadU(d, q + i);
            const auto x0 = hn::LoadU(d, ra + i), y0 = hn::LoadU(d, rb + i);
            a0 = hn::MulAdd(q0, x0, a0);
            b0 = hn::MulAdd(x0, x0, b0);
            c0 = hn::MulAdd(q0, y0, c0);
            e0 = hn::MulAdd(y0, y0, e0);
        }
        const RowSums sa = FinishRow(d, a0, a1, b0, b1, q, ra, i, dim);
        const RowSums sb = FinishRow(d, c0, c1, e0, e1, q, rb, i, dim);
        dots[r] = sa.dot;
        sqnorms[r] = sa.nn;
        dots[r + 1] = sb.dot;
        sqnorms[r + 1] = sb.nn;
    }
    for (; r < n_rows; ++r) {
        const float* HWY_RESTRICT row = rows + r * dim;
        prefetch_ahead(r, r + 1);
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
        const RowSums s = FinishRow(d, a0, a1, b0, b1, q, row, i, dim);
        dots[r] = s.dot;
        sqnorms[r] = s.nn;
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

using CosineHit = std::pair<uint64_t, float>;

// Rows per unit of work: enough units to spread over every core and to keep a
// unit's scores in L1, few enough that a unit's scan outweighs its hand-out.
constexpr size_t kCosineUnitRows = 512;

// The total ranking order: higher score first, NaN last, ties by row index.
bool cosine_hit_before(const CosineHit& a, const CosineHit& b) {
    if (score_ranks_before(a.second, b.second)) return true;
    if (score_ranks_before(b.second, a.second)) return false;
    return a.first < b.first;
}

// Scores rows [lo, lo + n) and hands each (row, score) to `take`, in row order.
template <typename Take>
void cosine_score_unit(const float* q, float qn, const float* rows, size_t lo, size_t n,
                       size_t dim, Take&& take) {
    float dots[kCosineUnitRows], sq[kCosineUnitRows];
    dot_and_sqnorm_rows(q, rows + lo * dim, n, dim, dots, sq);
    for (size_t r = 0; r < n; ++r) {
        const float rn = std::sqrt(sq[r]);
        take(lo + r, rn < 1e-9f ? 0.0f : dots[r] / (qn * rn));
    }
}

// The best k hits offered so far, as a heap whose front ranks last.
class CosineBestK {
  public:
    explicit CosineBestK(size_t k) : k_(k) { heap_.reserve(k); }
    void offer(uint64_t row, float score) {
        const CosineHit h{row, score};
        if (heap_.size() < k_) {
            heap_.push_back(h);
            std::push_heap(heap_.begin(), heap_.end(), cosine_hit_before);
        } else if (cosine_hit_before(h, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), cosine_hit_before);
            heap_.back() = h;
            std::push_heap(heap_.begin(), heap_.end(), cosine_hit_before);
        }
    }
    const std::vector<CosineHit>& hits() const { return heap_; }

  private:
    size_t k_;
    std::vector<CosineHit> heap_;
};

}  // namespace

std::vector<std::pair<uint64_t, float>> cosine_top_k(const float* q, float qn, const float* rows,
                                                     size_t n_rows, size_t dim, size_t k) {
    std::vector<CosineHit> out;
    if (n_rows == 0 || k == 0) return out;
    const size_t units = (n_rows + kCosineUnitRows - 1) / kCosineUnitRows;
    auto unit_span = [&](size_t u) {
        const size_t lo = u * kCosineUnitRows;
        return std::pair<size_t, size_t>(lo, std::min(kCosineUnitRows, n_rows - lo));
    };
    if (k >= n_rows / 4) {
        // A large share of the rows: every score into the result, then one selection.
        out.resize(n_rows);
        pool::parallel_for(0, units, [&](size_t u) {
            const auto [lo, n] = unit_span(u);
            cosine_score_unit(q, qn, rows, lo, n, dim,
                              [&](size_t r, float score) { out[r] = {r, score}; });
        });
        if (k < n_rows) {
            std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(),
                             cosine_hit_before);
            out.resize(k);
        }
    } else {
        // Each thread keeps the best k of the rows it scanned; the best k of
        // those is the best k of all rows, whichever thread scanned which.
        pool::PerThread<CosineBestK> best([k] { return CosineBestK(k); });
        pool::parallel_for(0, units, [&](size_t u) {
            const auto [lo, n] = unit_span(u);
            CosineBestK& mine = best.local();
            cosine_score_unit(q, qn, rows, lo, n, dim,
                              [&](size_t r, float score) { mine.offer(r, score); });
        });
        best.for_each([&](const CosineBestK& b) {
            out.insert(out.end(), b.hits().begin(), b.hits().end());
        });
        if (out.size() > k) {
            std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(),
                             cosine_hit_before);
            out.resize(k);
        }
    }
    std::sort(out.begin(), out.end(), cosine_hit_before);
    return out;
}

}  // namespace vemrix
#endif

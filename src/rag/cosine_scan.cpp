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

}  // namespace vemrix
#endif

/*
 * Row kernels for the norms, compiled once per Highway target and chosen at run time through the
 * small wrappers at the end. The vector sums depend on the lane count in their rounding, while the
 * Welford kernel keeps each row's update sequential by giving every lane a row of its own. The
 * plain namespace holds scalar loops with the same signatures.
 */
#include "engine/cpu/normalization/norm_kernels.h"

#include <cmath>
#include <cstring>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further target, so it must name this very
// file. The code up to HWY_AFTER_NAMESPACE is compiled each time, the HWY_ONCE block a single
// time.
#define HWY_TARGET_INCLUDE "engine/cpu/normalization/norm_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace norm_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Four lane-wise accumulators, combined in a fixed order; the tail is added
// one by one in index order.
template <bool kSquare>
float SumImpl(const float* x, size_t n) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    size_t i = 0;
    auto term = [&](size_t at) {
        const auto v = hn::LoadU(d, x + at);
        if constexpr (kSquare)
            return hn::Mul(v, v);
        else
            return v;
    };
    // With N = 8 and n = 70 this loop takes elements 0 to 63, the single-vector loop finds no room
    // for 8 more, and the last 6 are added one by one.
    for (; i + 4 * N <= n; i += 4 * N) {
        a0 = hn::Add(a0, term(i));
        a1 = hn::Add(a1, term(i + N));
        a2 = hn::Add(a2, term(i + 2 * N));
        a3 = hn::Add(a3, term(i + 3 * N));
    }
    // Leftover full vectors all go to a0; spreading them differently would change the rounding of
    // the result.
    for (; i + N <= n; i += N) a0 = hn::Add(a0, term(i));
    const auto all = hn::Add(hn::Add(a0, a1), hn::Add(a2, a3));
    // MaxLanes is the compile-time upper bound, needed for the array size; only the N lanes in use
    // are summed.
    HWY_ALIGN float lanes[hn::MaxLanes(d)];
    hn::Store(all, d, lanes);
    float s = 0.0f;
    for (size_t l = 0; l < N; ++l) s += lanes[l];
    for (; i < n; ++i) s += kSquare ? x[i] * x[i] : x[i];
    return s;
}

float Sum(const float* x, size_t n) { return SumImpl<false>(x, n); }
float SumSquares(const float* x, size_t n) { return SumImpl<true>(x, n); }

// Writes one sum of squared deviations per row to q_out, 0 when n is 0. Full groups of rows go
// through the vector loops, whatever is left through the scalar loop.
void WelfordQ(const float* x, size_t row_stride, size_t rows, size_t n, float* q_out) {
    // The vector path needs a real fused multiply-add: without one MulAdd rounds twice and would
    // no longer match std::fma in the scalar loop, which then handles all rows.
    size_t r = 0;
#if HWY_NATIVE_FMA
    // Lanes are rows: each lane runs one row's sequential update, so the
    // arithmetic per row is exactly the scalar one. Two vectors of rows run
    // side by side (their update chains overlap), each step's values
    // gathered down the rows.
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const size_t N = hn::Lanes(d);
    // Gather indices are 32-bit signed, so the row offsets within a group must stay below 2^31;
    // larger strides fall through to the scalar loop.
    if (n > 0 && 2 * N * row_stride < (size_t{1} << 31)) {
        // Lane i gets offset i * row_stride, counted in floats: for a stride of 768 that is 0,
        // 768, 1536 and so on. Gathering at x0 + k thus reads column k of N consecutive rows.
        const auto idx = hn::Mul(hn::Iota(di, 0), hn::Set(di, static_cast<int32_t>(row_stride)));
        // With N = 8 and 21 rows, this loop takes rows 0 to 15; the next needs 8 more and finds 5,
        // so rows 16 to 20 run in the scalar loop.
        for (; r + 2 * N <= rows; r += 2 * N) {
            const float* x0 = x + r * row_stride;
            const float* x1 = x0 + N * row_stride;
            auto m0 = hn::Zero(d), q0 = hn::Zero(d), m1 = hn::Zero(d), q1 = hn::Zero(d);
            for (size_t k = 0; k < n; ++k) {
                const auto c = hn::Set(d, static_cast<float>(k + 1));
                const auto v0 = hn::GatherIndex(d, x0 + k, idx);
                const auto v1 = hn::GatherIndex(d, x1 + k, idx);
                const auto d0 = hn::Sub(v0, m0);
                const auto d1 = hn::Sub(v1, m1);
                // d0 and d1 hold the deviations from the old means. The means must be updated
                // before the MulAdd lines, which multiply the old deviation by the new one.
                m0 = hn::Add(m0, hn::Div(d0, c));
                m1 = hn::Add(m1, hn::Div(d1, c));
                q0 = hn::MulAdd(hn::Sub(v0, m0), d0, q0);
                q1 = hn::MulAdd(hn::Sub(v1, m1), d1, q1);
            }
            hn::StoreU(q0, d, q_out + r);
            hn::StoreU(q1, d, q_out + r + N);
        }
        for (; r + N <= rows; r += N) {
            const float* x0 = x + r * row_stride;
            auto m = hn::Zero(d), q = hn::Zero(d);
            for (size_t k = 0; k < n; ++k) {
                const auto v = hn::GatherIndex(d, x0 + k, idx);
                const auto dd = hn::Sub(v, m);
                m = hn::Add(m, hn::Div(dd, hn::Set(d, static_cast<float>(k + 1))));
                q = hn::MulAdd(hn::Sub(v, m), dd, q);
            }
            hn::StoreU(q, d, q_out + r);
        }
    }
#endif
    for (; r < rows; ++r) {
        const float* row = x + r * row_stride;
        float m = 0.0f, q = 0.0f;
        for (size_t k = 0; k < n; ++k) {
            const float v = row[k];
            const float dd = v - m;
            // For 1, 2, 3, 4 the mean m runs 1, 1.5, 2, 2.5 and q runs 0, 0.5, 2, 5. The first
            // step always leaves q at 0 for finite input, as the new mean equals the value.
            m = m + dd / static_cast<float>(k + 1);
            q = std::fma(v - m, dd, q);
        }
        q_out[r] = q;
    }
}

// Needs n contiguous values in x, w and b, as they are loaded by vectors; the tail applies the
// operations in the same order. Each output depends only on its own index.
void LayerNormRow(const float* x, size_t n, float mean, float inv, const float* w, const float* b,
                  float* out) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    const auto vm = hn::Set(d, mean), vi = hn::Set(d, inv);
    size_t i = 0;
    for (; i + N <= n; i += N) {
        const auto c = hn::Mul(hn::Sub(hn::LoadU(d, x + i), vm), vi);
        hn::StoreU(hn::Add(hn::Mul(c, hn::LoadU(d, w + i)), hn::LoadU(d, b + i)), d, out + i);
    }
    for (; i < n; ++i) out[i] = ((x[i] - mean) * inv) * w[i] + b[i];
}

// Divides by r instead of multiplying by a reciprocal, which would round differently. Nothing is
// added to r here, so the caller must pass a nonzero divisor for finite results.
void RmsNormRow(const float* x, size_t n, float r, const float* w, float* out) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    const auto vr = hn::Set(d, r);
    size_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::Mul(hn::Div(hn::LoadU(d, x + i), vr), hn::LoadU(d, w + i)), d, out + i);
    for (; i < n; ++i) out[i] = (x[i] / r) * w[i];
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace norm_kernels
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix::norm_kernels {

// Each export builds the table of per-target versions that HWY_DYNAMIC_DISPATCH of the same name
// picks from by the running CPU.
HWY_EXPORT(Sum);
HWY_EXPORT(SumSquares);
HWY_EXPORT(WelfordQ);
HWY_EXPORT(LayerNormRow);
HWY_EXPORT(RmsNormRow);
HWY_EXPORT(TargetName);

float sum(const float* x, size_t n) { return HWY_DYNAMIC_DISPATCH(Sum)(x, n); }
float sum_squares(const float* x, size_t n) { return HWY_DYNAMIC_DISPATCH(SumSquares)(x, n); }
void welford_q(const float* x, size_t row_stride, size_t rows, size_t n, float* q_out) {
    HWY_DYNAMIC_DISPATCH(WelfordQ)(x, row_stride, rows, n, q_out);
}
void layer_norm_row(const float* x, size_t n, float mean, float inv, const float* w, const float* b,
                    float* out) {
    HWY_DYNAMIC_DISPATCH(LayerNormRow)(x, n, mean, inv, w, b, out);
}
void rms_norm_row(const float* x, size_t n, float r, const float* w, float* out) {
    HWY_DYNAMIC_DISPATCH(RmsNormRow)(x, n, r, w, out);
}
const char* target_name() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

namespace plain {

// One accumulator in index order, so the last bits can differ from the lane-wise Sum.
float sum(const float* x, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += x[i];
    return s;
}
float sum_squares(const float* x, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += x[i] * x[i];
    return s;
}
// The same fused update as WelfordQ's scalar loop, applied to every row.
void welford_q(const float* x, size_t row_stride, size_t rows, size_t n, float* q_out) {
    for (size_t r = 0; r < rows; ++r) {
        const float* row = x + r * row_stride;
        float m = 0.0f, q = 0.0f;
        for (size_t k = 0; k < n; ++k) {
            const float v = row[k];
            const float dd = v - m;
            m = m + dd / static_cast<float>(k + 1);
            q = std::fma(v - m, dd, q);
        }
        q_out[r] = q;
    }
}
void layer_norm_row(const float* x, size_t n, float mean, float inv, const float* w, const float* b,
                    float* out) {
    for (size_t i = 0; i < n; ++i) out[i] = ((x[i] - mean) * inv) * w[i] + b[i];
}
void rms_norm_row(const float* x, size_t n, float r, const float* w, float* out) {
    for (size_t i = 0; i < n; ++i) out[i] = (x[i] / r) * w[i];
}

}  // namespace plain
}  // namespace vemrix::norm_kernels
#endif

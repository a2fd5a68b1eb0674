// SIMD form of the tiled f32 kernel: one vector lane per input row, so every
// lane runs the scalar in-order sum (separate multiply and add, no fusion) of
// its own row; eight features advance together to hide the add latency.
//
// With only a few rows (a short query's tokens) most of those lanes would sit
// idle, so there the lanes run over features instead: each block of weight
// rows is transposed in registers, a square of lanes x lanes values at a time,
// and every input row adds its products to one vector of features per step.
// Each output still receives exactly the same in-order sum.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/matmul/tiled_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/aligned_allocator.h>
#include <hwy/cache_control.h>

#include "engine/cpu/matmul/tiled.h"
#include "engine/tensor/half_widen.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace tiled_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Weight rows as the kernels read them: f32 rows where they lie; f16 rows
// widened (exactly) a block of rows at a time into a buffer of the call.
template <typename W>
struct WeightRows;
template <>
struct WeightRows<float> {
    const float* b;
    size_t k;
    const float* rows(size_t j, size_t) const { return b + j * k; }
    // The rows from j on, to request ahead of their reads.
    const float* ahead(size_t j) const { return b + j * k; }
};
template <>
struct WeightRows<f16> {
    const f16* b;
    size_t k;
    float* buf;  // room for the widest block of rows the kernels ask for
    const float* rows(size_t j, size_t count) const {
        widen_f16_run(b + j * k, count * k, buf);
        return buf;
    }
    // The widening reads its rows in order, which the hardware follows.
    const float* ahead(size_t) const { return nullptr; }
};

// out[.][j + f] for F features whose weight rows start at w (stride k).
template <size_t F>
HWY_INLINE void features(const float* xt, size_t k, const float* w, size_t j, const float* bias,
                         float* out, size_t ldo, size_t rows) {
    const hn::ScalableTag<float> df;
    const size_t n = hn::Lanes(df);
    hn::Vec<decltype(df)> s[F];
    for (size_t f = 0; f < F; ++f) s[f] = hn::Zero(df);
    for (size_t i = 0; i < k; ++i) {
        const auto xv = hn::Load(df, xt + i * n);
        for (size_t f = 0; f < F; ++f) s[f] = hn::Add(s[f], hn::Mul(xv, hn::Set(df, w[f * k + i])));
    }
    HWY_ALIGN float lanes[hn::MaxLanes(df)];
    for (size_t f = 0; f < F; ++f) {
        const auto v = bias ? hn::Add(hn::Set(df, bias[j + f]), s[f]) : hn::Add(s[f], hn::Zero(df));
        hn::Store(v, df, lanes);
        for (size_t l = 0; l < rows; ++l) out[l * ldo + j + f] = lanes[l];
    }
}

// Blocks of weight rows the feature-lane form requests ahead of its reads.
constexpr size_t kFewRowsAhead = 2;

// Rows of input summed together by the feature-lane form (their running
// sums stay in registers): every row the form is chosen for (at most 12, with
// 16 lanes) in one pass over the weights.
constexpr size_t kFewRowsGroup = 12;

// The feature-lane form runs up to this many rows for `lanes` lanes: the
// transposition costs about log2(lanes) / lanes operations per weight, the
// sums 2 x rows / lanes, against 2 per weight (per group of `lanes` rows) in
// the row-lane form.
HWY_INLINE size_t FewRowsLimit(size_t lanes) { return lanes * 3 / 4; }

#if HWY_TARGET != HWY_SCALAR
// Transposes the square block held in v[0..N) in place: afterwards v[c] lane f
// holds what v[f] lane c held. Each pass pairs neighbouring vectors and splits
// them into their even and odd lanes.
template <class D, class V>
HWY_INLINE void TransposeSquare(D d, V* v, V* tmp, size_t N) {
    for (size_t pass = 1; pass < N; pass *= 2) {
        for (size_t a = 0; a < N / 2; ++a) {
            tmp[a] = hn::ConcatEven(d, v[2 * a + 1], v[2 * a]);
            tmp[a + N / 2] = hn::ConcatOdd(d, v[2 * a + 1], v[2 * a]);
        }
        for (size_t a = 0; a < N; ++a) v[a] = tmp[a];
    }
}

// out[r][j0 + f] for the R rows of `a` and the nf <= lanes features from j0.
// Each square of the block's weights is transposed into wt (wt[c * lanes + f]
// is feature f's weight at step c) before its steps are summed.
//
// The block's weight rows are read a line of each at a time, a pattern the
// hardware does not foresee: the next block's `ahead` floats (contiguous in
// memory) are requested meanwhile, spread evenly over this block's squares.
template <size_t R>
HWY_INLINE void FewRowsSums(const float* HWY_RESTRICT a, size_t k, const float* b, size_t j0,
                            size_t nf, const float* bias, float* out, size_t ldo, float* wt,
                            const float* next, size_t ahead) {
    // b points at the block's first weight row; j0 places its outputs.
    const hn::ScalableTag<float> df;
    using V = hn::Vec<decltype(df)>;
    const size_t N = hn::Lanes(df);
    V s[R];
    for (size_t r = 0; r < R; ++r) s[r] = hn::Zero(df);
    V v[hn::MaxLanes(df)], tmp[hn::MaxLanes(df)];
    const size_t line = 64 / sizeof(float);
    const size_t squares = (k + N - 1) / N;
    const size_t per_square = ((ahead + line - 1) / line + squares - 1) / squares * line;
    size_t fetched = 0;
    for (size_t i0 = 0; i0 < k; i0 += N) {
        for (const size_t end = std::min(ahead, fetched + per_square); fetched < end; fetched += line)
            hwy::Prefetch(next + fetched);
        const size_t steps = std::min(N, k - i0);
        if (steps == N) {
            for (size_t f = 0; f < N; ++f)
                v[f] = f < nf ? hn::LoadU(df, b + f * k + i0) : hn::Zero(df);
            TransposeSquare(df, v, tmp, N);
            for (size_t c = 0; c < N; ++c) hn::Store(v[c], df, wt + c * N);
        } else {
            for (size_t c = 0; c < steps; ++c)
                for (size_t f = 0; f < N; ++f) wt[c * N + f] = f < nf ? b[f * k + i0 + c] : 0.0f;
        }
        for (size_t c = 0; c < steps; ++c) {
            const V w = hn::Load(df, wt + c * N);
            for (size_t r = 0; r < R; ++r)
                s[r] = hn::Add(s[r], hn::Mul(hn::Set(df, a[r * k + i0 + c]), w));
        }
    }
    HWY_ALIGN float lanes[hn::MaxLanes(df)];
    for (size_t f = 0; f < N; ++f) lanes[f] = bias && f < nf ? bias[j0 + f] : 0.0f;
    const V bv = hn::Load(df, lanes);
    for (size_t r = 0; r < R; ++r) {
        // bias + s, or s + 0 without a bias (in that operand order, as the plain form).
        hn::Store(bias ? hn::Add(bv, s[r]) : hn::Add(s[r], bv), df, lanes);
        for (size_t f = 0; f < nf; ++f) out[r * ldo + j0 + f] = lanes[f];
    }
}

template <size_t R, typename W>
HWY_INLINE void FewRowsGroup(const float* a, size_t k, const WeightRows<W>& b, size_t n, const float* bias,
                             float* out, size_t ldo, float* wt) {
    const hn::ScalableTag<float> df;
    const size_t N = hn::Lanes(df);
    for (size_t j0 = 0; j0 < n; j0 += N) {
        const size_t nf = std::min(N, n - j0);
        // The first block requests the next kFewRowsAhead blocks, later ones
        // the block kFewRowsAhead further on.
        const size_t from = std::min(n, j0 == 0 ? N : j0 + kFewRowsAhead * N);
        const size_t to = std::min(n, j0 + (kFewRowsAhead + 1) * N);
        const float* next = b.ahead(from);
        FewRowsSums<R>(a, k, b.rows(j0, nf), j0, nf, bias, out, ldo, wt, next, next ? (to - from) * k : 0);
    }
}

#endif  // HWY_TARGET != HWY_SCALAR

template <typename W>
void FewRowsBlockT(const float* a, size_t m, size_t k, const WeightRows<W>& b, size_t n, const float* bias,
                   float* out, size_t ldo) {
#if HWY_TARGET == HWY_SCALAR
    (void)a, (void)m, (void)k, (void)b, (void)n, (void)bias, (void)out, (void)ldo;
#else
    const hn::ScalableTag<float> df;
    HWY_ALIGN float wt[hn::MaxLanes(df) * hn::MaxLanes(df)];
    for (size_t r0 = 0; r0 < m; r0 += kFewRowsGroup) {
        const float* x = a + r0 * k;
        float* o = out + r0 * ldo;
        switch (std::min(kFewRowsGroup, m - r0)) {
            case 1: FewRowsGroup<1>(x, k, b, n, bias, o, ldo, wt); break;
            case 2: FewRowsGroup<2>(x, k, b, n, bias, o, ldo, wt); break;
            case 3: FewRowsGroup<3>(x, k, b, n, bias, o, ldo, wt); break;
            case 4: FewRowsGroup<4>(x, k, b, n, bias, o, ldo, wt); break;
            case 5: FewRowsGroup<5>(x, k, b, n, bias, o, ldo, wt); break;
            case 6: FewRowsGroup<6>(x, k, b, n, bias, o, ldo, wt); break;
            case 7: FewRowsGroup<7>(x, k, b, n, bias, o, ldo, wt); break;
            case 8: FewRowsGroup<8>(x, k, b, n, bias, o, ldo, wt); break;
            case 9: FewRowsGroup<9>(x, k, b, n, bias, o, ldo, wt); break;
            case 10: FewRowsGroup<10>(x, k, b, n, bias, o, ldo, wt); break;
            case 11: FewRowsGroup<11>(x, k, b, n, bias, o, ldo, wt); break;
            default: FewRowsGroup<12>(x, k, b, n, bias, o, ldo, wt); break;
        }
    }
#endif
}

template <typename W>
void RowLanesBlockT(const float* a, size_t m, size_t k, const WeightRows<W>& b, size_t n, const float* bias,
                    float* out, size_t ldo) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    auto xt = hwy::AllocateAligned<float>(k * lanes);
    for (size_t r0 = 0; r0 < m; r0 += lanes) {
        const size_t rows = std::min(lanes, m - r0);
        // xt[i * lanes + l] = a[r0 + l][i]; missing rows read as 0 and are never stored.
        for (size_t l = 0; l < lanes; ++l)
            for (size_t i = 0; i < k; ++i) xt[i * lanes + l] = l < rows ? a[(r0 + l) * k + i] : 0.0f;
        float* o = out + r0 * ldo;
        size_t j = 0;
        for (; j + 8 <= n; j += 8) features<8>(xt.get(), k, b.rows(j, 8), j, bias, o, ldo, rows);
        for (; j + 4 <= n; j += 4) features<4>(xt.get(), k, b.rows(j, 4), j, bias, o, ldo, rows);
        for (; j < n; ++j) features<1>(xt.get(), k, b.rows(j, 1), j, bias, o, ldo, rows);
    }
}

// Whether the SIMD forms run at all (else the plain form, over widened rows
// for f16).
HWY_INLINE bool simd_forms(size_t k) { return hn::Lanes(hn::ScalableTag<float>()) >= 4 && k > 0; }

void FewRowsBlock(const float* a, size_t m, size_t k, const float* b, size_t n, const float* bias,
                  float* out, size_t ldo) {
    if (HWY_TARGET == HWY_SCALAR || !simd_forms(k)) {
        ref::tiled_f32_block(a, m, k, b, n, bias, out, ldo);
        return;
    }
    FewRowsBlockT(a, m, k, WeightRows<float>{b, k}, n, bias, out, ldo);
}

void RowLanesBlock(const float* a, size_t m, size_t k, const float* b, size_t n, const float* bias,
                   float* out, size_t ldo) {
    if (!simd_forms(k)) {
        ref::tiled_f32_block(a, m, k, b, n, bias, out, ldo);
        return;
    }
    RowLanesBlockT(a, m, k, WeightRows<float>{b, k}, n, bias, out, ldo);
}

void TiledBlock(const float* a, size_t m, size_t k, const float* b, size_t n, const float* bias,
                float* out, size_t ldo) {
    const size_t lanes = hn::Lanes(hn::ScalableTag<float>());
    if (HWY_TARGET != HWY_SCALAR && simd_forms(k) && m <= FewRowsLimit(lanes))
        FewRowsBlock(a, m, k, b, n, bias, out, ldo);
    else
        RowLanesBlock(a, m, k, b, n, bias, out, ldo);
}

// The same over f16 weight rows: each block of rows is widened as the kernels
// reach it (at most 16 rows, sixteen lanes at a time), so the activations'
// transposition serves the whole band as for f32 rows.
void TiledBlockF16(const float* a, size_t m, size_t k, const f16* b, size_t n, const float* bias, float* out,
                   size_t ldo) {
    const size_t lanes = hn::Lanes(hn::ScalableTag<float>());
    auto buf = hwy::AllocateAligned<float>(std::max<size_t>(lanes, 8) * std::max<size_t>(k, 1));
    const WeightRows<f16> rows{b, k, buf.get()};
    if (HWY_TARGET != HWY_SCALAR && simd_forms(k) && m <= FewRowsLimit(lanes)) {
        FewRowsBlockT(a, m, k, rows, n, bias, out, ldo);
    } else if (simd_forms(k)) {
        RowLanesBlockT(a, m, k, rows, n, bias, out, ldo);
    } else {
        // The plain form, one widened weight row at a time.
        for (size_t j = 0; j < n; ++j)
            ref::tiled_f32_block(a, m, k, rows.rows(j, 1), 1, bias ? bias + j : nullptr, out + j, ldo);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tiled_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace tiled_simd {
HWY_EXPORT(TiledBlock);
HWY_EXPORT(RowLanesBlock);
HWY_EXPORT(FewRowsBlock);
HWY_EXPORT(TiledBlockF16);
}  // namespace tiled_simd

void tiled_f32_block_row_lanes(const float* a, size_t m, size_t k, const float* b, size_t n,
                               const float* bias, float* out, size_t ldo) {
    HWY_DYNAMIC_DISPATCH(tiled_simd::RowLanesBlock)(a, m, k, b, n, bias, out, ldo);
}

void tiled_f32_block_feature_lanes(const float* a, size_t m, size_t k, const float* b, size_t n,
                                   const float* bias, float* out, size_t ldo) {
    if (k == 0) {
        ref::tiled_f32_block(a, m, k, b, n, bias, out, ldo);
        return;
    }
    HWY_DYNAMIC_DISPATCH(tiled_simd::FewRowsBlock)(a, m, k, b, n, bias, out, ldo);
}

void tiled_f32_block(const float* a, size_t m, size_t k, const float* b, size_t n,
                     const float* bias, float* out, size_t ldo) {
    HWY_DYNAMIC_DISPATCH(tiled_simd::TiledBlock)(a, m, k, b, n, bias, out, ldo);
}

void tiled_f32_block_f16(const float* a, size_t m, size_t k, const f16* b, size_t n, const float* bias,
                         float* out, size_t ldo) {
    HWY_DYNAMIC_DISPATCH(tiled_simd::TiledBlockF16)(a, m, k, b, n, bias, out, ldo);
}
}  // namespace vemrix
#endif

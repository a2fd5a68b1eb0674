// Vector forms of the prompt attention row kernels: one lane per key (scores)
// or per value column (context), so every lane runs the scalar in-order sum of
// its own output with a separate multiply and add. Up to four rows (the query
// heads sharing a key/value head) share each key or value load, and their
// independent sums hide the add latency. Keys whose weight is subnormal (very
// peaked rows) take an exact product without a subnormal operand.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/attention/prompt_attention_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/cpu/attention/prompt_attention.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace prompt_attention_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET <= HWY_AVX3
constexpr size_t kAttnVectors = 4;  // 32 vector registers
#else
constexpr size_t kAttnVectors = 2;
#endif

// Scores of R rows for the V key vectors from key j.
template <size_t R, size_t V>
HWY_INLINE void ScoreBlock(const float* q, size_t ldq, const float* kt, size_t ldk, size_t d, size_t j, float scale,
                           float* out, size_t ldo) {
    const hn::ScalableTag<float> df;
    const size_t n = hn::Lanes(df);
    hn::Vec<decltype(df)> s[R][V];
    for (size_t r = 0; r < R; ++r)
        for (size_t v = 0; v < V; ++v) s[r][v] = hn::Zero(df);
    for (size_t c = 0; c < d; ++c) {
        const float* row = kt + c * ldk + j;
        hn::Vec<decltype(df)> k[V];
        for (size_t v = 0; v < V; ++v) k[v] = hn::LoadU(df, row + v * n);
        for (size_t r = 0; r < R; ++r) {
            const auto qv = hn::Set(df, q[r * ldq + c]);
            for (size_t v = 0; v < V; ++v) s[r][v] = hn::Add(s[r][v], hn::Mul(qv, k[v]));
        }
    }
    const auto sc = hn::Set(df, scale);
    for (size_t r = 0; r < R; ++r)
        for (size_t v = 0; v < V; ++v) hn::StoreU(hn::Mul(s[r][v], sc), df, out + r * ldo + j + v * n);
}

template <size_t R>
HWY_INLINE void ScoreRowsOf(const float* q, size_t ldq, const float* kt, size_t ldk, size_t d, size_t n, float scale,
                            float* out, size_t ldo) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    constexpr size_t V = R == 1 ? 2 * kAttnVectors : kAttnVectors;
    const size_t padded = (n + lanes - 1) / lanes * lanes;  // within the kAttentionKeyPad rounding
    size_t j = 0;
    for (; j + V * lanes <= padded; j += V * lanes) ScoreBlock<R, V>(q, ldq, kt, ldk, d, j, scale, out, ldo);
    for (; j < padded; j += lanes) ScoreBlock<R, 1>(q, ldq, kt, ldk, d, j, scale, out, ldo);
}

void ScoresRows(const float* q, size_t ldq, size_t rows, const float* kt, size_t ldk, size_t d, size_t n, float scale,
                float* out, size_t ldo) {
    const hn::ScalableTag<float> df;
    if (hn::Lanes(df) > kAttentionKeyPad || kAttentionKeyPad % hn::Lanes(df) != 0) {
        ref::attention_scores_rows(q, ldq, rows, kt, ldk, d, n, scale, out, ldo);
        return;
    }
    size_t r = 0;
    for (; r + 4 <= rows; r += 4) ScoreRowsOf<4>(q + r * ldq, ldq, kt, ldk, d, n, scale, out + r * ldo, ldo);
    for (; r + 2 <= rows; r += 2) ScoreRowsOf<2>(q + r * ldq, ldq, kt, ldk, d, n, scale, out + r * ldo, ldo);
    for (; r < rows; ++r) ScoreRowsOf<1>(q + r * ldq, ldq, kt, ldk, d, n, scale, out + r * ldo, ldo);
}

// Context sums s[r][u] of R rows for the V value vectors from column c, over
// the keys j0 .. j1-1 (key j's values at v + (j - jv) ldv).
template <size_t R, size_t V, class VF>
HWY_INLINE void ContextSpan(const float* p, size_t ldp, size_t j0, size_t j1, const float* v, size_t jv, size_t ldv,
                            size_t c, VF (&s)[R][V]) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    for (size_t j = j0; j < j1; ++j) {
        const float* row = v + (j - jv) * ldv + c;
        VF x[V];
        for (size_t u = 0; u < V; ++u) x[u] = hn::LoadU(df, row + u * lanes);
        for (size_t r = 0; r < R; ++r) {
            const auto pv = hn::Set(df, p[r * ldp + j]);
            for (size_t u = 0; u < V; ++u) s[r][u] = hn::Add(s[r][u], hn::Mul(pv, x[u]));
        }
    }
}

inline bool ContextWeightIsSubnormal(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    return (bits & 0x7F800000u) == 0 && (bits & 0x007FFFFFu) != 0;
}

// The same steps for one key j where some row's weight p is subnormal. A
// multiplication with a subnormal operand, and any operation with a subnormal
// result, takes the processor a slow assist (a hundred cycles and more), so
// such a product p * v is handled through normal numbers:
// - P = p * 2^23 and xv = v * 2^-23 are exact and normal (where |v| < 2^-103,
//   xv may lose bits, but then |p * v| < 2^-229 rounds to a zero, and so does
//   every form below);
// - y = fma(P, xv, M), M = 2^-126 with the product's sign: where |y| < 2^-125,
//   the real |p * v| is below 2^-126 and M + p * v lies in [2^-126, 2^-125),
//   whose spacing 2^-149 is that of the subnormals: y - M is p * v rounded to
//   f32. Where the sum s is at least 2^-101 in magnitude (or infinite), such
//   a term is below a quarter of its spacing and cannot change it: it is left
//   out (a zero is added; the sum, started at +0, is never -0). Only sums
//   still tiny take the subnormal term (and its assist).
// - where |y| >= 2^-125 the product is (about) normal: P * xv, one rounding.
// Targets without a fused multiply-add keep the plain product.
template <size_t R, size_t V, class VF>
HWY_INLINE void ContextSubnormalStep(const float* p, size_t ldp, size_t j, const float* v, size_t jv, size_t ldv,
                                     size_t c, VF (&s)[R][V]) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    const float* row = v + (j - jv) * ldv + c;
    VF x[V];
    for (size_t u = 0; u < V; ++u) x[u] = hn::LoadU(df, row + u * lanes);
#if HWY_NATIVE_FMA
    VF xv[V];
    for (size_t u = 0; u < V; ++u) xv[u] = hn::Mul(x[u], hn::Set(df, 0x1p-23f));
#endif
    for (size_t r = 0; r < R; ++r) {
        const float w = p[r * ldp + j];
#if HWY_NATIVE_FMA
        if (ContextWeightIsSubnormal(w)) {
            // w * 2^23 from its significand bits, without a subnormal operand.
            uint32_t bits;
            std::memcpy(&bits, &w, 4);
            const auto pv = hn::Set(df, std::copysign(static_cast<float>(bits & 0x007FFFFFu) * 0x1p-126f, w));
            const auto m_of_w = hn::Set(df, std::copysign(0x1p-126f, w));
            const auto sign = hn::Set(df, -0.0f);
            for (size_t u = 0; u < V; ++u) {
                const auto m = hn::Xor(m_of_w, hn::And(xv[u], sign));
                const auto y = hn::MulAdd(pv, xv[u], m);
                const auto normal = hn::Ge(hn::Abs(y), hn::Set(df, 0x1p-125f));
                // Lanes whose sum the subnormal term may change (a NaN term too).
                const auto takes = hn::Or(hn::Lt(hn::Abs(s[r][u]), hn::Set(df, 0x1p-101f)), hn::IsNaN(y));
                const auto t = hn::IfThenElse(normal, hn::Mul(pv, hn::IfThenElse(normal, xv[u], hn::Set(df, 1.0f))),
                                              hn::Sub(hn::IfThenElse(takes, y, m), m));
                s[r][u] = hn::Add(s[r][u], t);
            }
            continue;
        }
#endif
        const auto pv = hn::Set(df, w);
        for (size_t u = 0; u < V; ++u) s[r][u] = hn::Add(s[r][u], hn::Mul(pv, x[u]));
    }
}

// Keys j0 <= j < j1 where some of the R weight rows holds a subnormal weight,
// in increasing order.
template <size_t R>
HWY_INLINE void SubnormalWeightKeys(const float* p, size_t ldp, size_t j0, size_t j1, std::vector<uint32_t>& keys) {
    keys.clear();
    const hn::ScalableTag<float> df;
    const hn::RebindToUnsigned<decltype(df)> du;
    const size_t lanes = hn::Lanes(df);
    // |bits| - 1 below 0x7FFFFF (unsigned): a nonzero value with a zero exponent.
    auto subnormal = [&](const float* at) {
        const auto mag = hn::And(hn::BitCast(du, hn::LoadU(df, at)), hn::Set(du, 0x7FFFFFFFu));
        return hn::Lt(hn::Sub(mag, hn::Set(du, 1u)), hn::Set(du, 0x007FFFFFu));
    };
    auto any_row = [&](size_t j) {
        for (size_t r = 0; r < R; ++r)
            if (ContextWeightIsSubnormal(p[r * ldp + j])) return true;
        return false;
    };
    size_t j = j0;
    for (; j + lanes <= j1; j += lanes) {
        auto m = subnormal(p + j);
        for (size_t r = 1; r < R; ++r) m = hn::Or(m, subnormal(p + r * ldp + j));
        if (hn::AllFalse(du, m)) continue;
        for (size_t l = 0; l < lanes; ++l)
            if (any_row(j + l)) keys.push_back(static_cast<uint32_t>(j + l));
    }
    for (; j < j1; ++j)
        if (any_row(j)) keys.push_back(static_cast<uint32_t>(j));
}

// Context of R rows for the V value vectors from column c over keys
// j0 .. j1-1 (key j's values at v + (j - j0) ldv), starting from zero or from
// the sums in out; keys lists the keys with a subnormal weight.
template <size_t R, size_t V>
HWY_INLINE void ContextBlock(const float* p, size_t ldp, size_t j0, size_t j1, const float* v, size_t ldv, size_t c,
                             float* out, size_t ldo, bool first, const std::vector<uint32_t>& keys) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    hn::Vec<decltype(df)> s[R][V];
    for (size_t r = 0; r < R; ++r)
        for (size_t u = 0; u < V; ++u) s[r][u] = first ? hn::Zero(df) : hn::LoadU(df, out + r * ldo + c + u * lanes);
    size_t j = j0;
    for (const uint32_t key : keys) {
        ContextSpan<R, V>(p, ldp, j, key, v, j0, ldv, c, s);
        ContextSubnormalStep<R, V>(p, ldp, key, v, j0, ldv, c, s);
        j = key + 1;
    }
    ContextSpan<R, V>(p, ldp, j, j1, v, j0, ldv, c, s);
    for (size_t r = 0; r < R; ++r)
        for (size_t u = 0; u < V; ++u) hn::StoreU(s[r][u], df, out + r * ldo + c + u * lanes);
}

template <size_t R>
HWY_INLINE void ContextRowsOf(const float* p, size_t ldp, size_t j0, size_t j1, const float* v, size_t ldv, size_t d,
                              float* out, size_t ldo, bool first) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    constexpr size_t V = R == 1 ? 2 * kAttnVectors : kAttnVectors;
    thread_local std::vector<uint32_t> keys;
    SubnormalWeightKeys<R>(p, ldp, j0, j1, keys);
    size_t c = 0;
    for (; c + V * lanes <= d; c += V * lanes) ContextBlock<R, V>(p, ldp, j0, j1, v, ldv, c, out, ldo, first, keys);
    for (; c + lanes <= d; c += lanes) ContextBlock<R, 1>(p, ldp, j0, j1, v, ldv, c, out, ldo, first, keys);
    if (c < d) ref::attention_context_span(p, ldp, R, j0, j1, v + c, ldv, d - c, out + c, ldo, first);
}

void ContextSpanRows(const float* p, size_t ldp, size_t rows, size_t j0, size_t j1, const float* v, size_t ldv,
                     size_t d, float* out, size_t ldo, bool first) {
    size_t r = 0;
    for (; r + 4 <= rows; r += 4) ContextRowsOf<4>(p + r * ldp, ldp, j0, j1, v, ldv, d, out + r * ldo, ldo, first);
    for (; r + 2 <= rows; r += 2) ContextRowsOf<2>(p + r * ldp, ldp, j0, j1, v, ldv, d, out + r * ldo, ldo, first);
    for (; r < rows; ++r) ContextRowsOf<1>(p + r * ldp, ldp, j0, j1, v, ldv, d, out + r * ldo, ldo, first);
}

void ContextRows(const float* p, size_t ldp, size_t rows, size_t n, const float* v, size_t ldv, size_t d, float* out,
                 size_t ldo) {
    ContextSpanRows(p, ldp, rows, 0, n, v, ldv, d, out, ldo, true);
}

const char* AttentionTargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace prompt_attention_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace prompt_attention_simd {
HWY_EXPORT(ScoresRows);
HWY_EXPORT(ContextRows);
HWY_EXPORT(ContextSpanRows);
HWY_EXPORT(AttentionTargetName);
}  // namespace prompt_attention_simd

void attention_scores_rows(const float* q, size_t ldq, size_t rows, const float* kt, size_t ldk, size_t d, size_t n,
                           float scale, float* out, size_t ldo) {
    HWY_DYNAMIC_DISPATCH(prompt_attention_simd::ScoresRows)(q, ldq, rows, kt, ldk, d, n, scale, out, ldo);
}

void attention_context_rows(const float* p, size_t ldp, size_t rows, size_t n, const float* v, size_t ldv, size_t d,
                            float* out, size_t ldo) {
    HWY_DYNAMIC_DISPATCH(prompt_attention_simd::ContextRows)(p, ldp, rows, n, v, ldv, d, out, ldo);
}

void attention_context_span(const float* p, size_t ldp, size_t rows, size_t j0, size_t j1, const float* v, size_t ldv,
                            size_t d, float* out, size_t ldo, bool first) {
    HWY_DYNAMIC_DISPATCH(prompt_attention_simd::ContextSpanRows)(p, ldp, rows, j0, j1, v, ldv, d, out, ldo, first);
}

const char* prompt_attention_target() { return HWY_DYNAMIC_DISPATCH(prompt_attention_simd::AttentionTargetName)(); }
}  // namespace vemrix
#endif

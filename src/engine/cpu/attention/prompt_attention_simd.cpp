// Vector forms of the prompt attention row kernels: one lane per key (scores)
// or per value column (context), so every lane runs the scalar in-order sum of
// its own output with a separate multiply and add. Up to four rows (the query
// heads sharing a key/value head) share each key or value load, and their
// independent sums hide the add latency.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/attention/prompt_attention_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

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

// Context of R rows for the V value vectors from column c.
template <size_t R, size_t V>
HWY_INLINE void ContextBlock(const float* p, size_t ldp, size_t n, const float* v, size_t ldv, size_t c, float* out,
                             size_t ldo) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    hn::Vec<decltype(df)> s[R][V];
    for (size_t r = 0; r < R; ++r)
        for (size_t u = 0; u < V; ++u) s[r][u] = hn::Zero(df);
    for (size_t j = 0; j < n; ++j) {
        const float* row = v + j * ldv + c;
        hn::Vec<decltype(df)> x[V];
        for (size_t u = 0; u < V; ++u) x[u] = hn::LoadU(df, row + u * lanes);
        for (size_t r = 0; r < R; ++r) {
            const auto pv = hn::Set(df, p[r * ldp + j]);
            for (size_t u = 0; u < V; ++u) s[r][u] = hn::Add(s[r][u], hn::Mul(pv, x[u]));
        }
    }
    for (size_t r = 0; r < R; ++r)
        for (size_t u = 0; u < V; ++u) hn::StoreU(s[r][u], df, out + r * ldo + c + u * lanes);
}

template <size_t R>
HWY_INLINE void ContextRowsOf(const float* p, size_t ldp, size_t n, const float* v, size_t ldv, size_t d, float* out,
                              size_t ldo) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    constexpr size_t V = R == 1 ? 2 * kAttnVectors : kAttnVectors;
    size_t c = 0;
    for (; c + V * lanes <= d; c += V * lanes) ContextBlock<R, V>(p, ldp, n, v, ldv, c, out, ldo);
    for (; c + lanes <= d; c += lanes) ContextBlock<R, 1>(p, ldp, n, v, ldv, c, out, ldo);
    if (c < d) ref::attention_context_rows(p, ldp, R, n, v + c, ldv, d - c, out + c, ldo);
}

void ContextRows(const float* p, size_t ldp, size_t rows, size_t n, const float* v, size_t ldv, size_t d, float* out,
                 size_t ldo) {
    size_t r = 0;
    for (; r + 4 <= rows; r += 4) ContextRowsOf<4>(p + r * ldp, ldp, n, v, ldv, d, out + r * ldo, ldo);
    for (; r + 2 <= rows; r += 2) ContextRowsOf<2>(p + r * ldp, ldp, n, v, ldv, d, out + r * ldo, ldo);
    for (; r < rows; ++r) ContextRowsOf<1>(p + r * ldp, ldp, n, v, ldv, d, out + r * ldo, ldo);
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

const char* prompt_attention_target() { return HWY_DYNAMIC_DISPATCH(prompt_attention_simd::AttentionTargetName)(); }
}  // namespace vemrix
#endif

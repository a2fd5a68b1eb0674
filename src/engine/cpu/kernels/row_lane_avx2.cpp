// The AVX2 form of the row-lane kernels: eight lanes per vector, so each
// sixteen-row activation group is taken as two halves. Without VNNI the
// 4-value byte products come from `vpmaddubsw` (unsigned weight quant x
// signed activation quant, pairs of products into 16 bits) and `vpmaddwd`;
// the bounds below keep every 16-bit sum exact.
#include <cstring>

#include "engine/base/error.h"
#include "engine/cpu/kernels/row_lane_parts.h"

#if VEMRIX_ROW_LANE_X86
#include <immintrin.h>
#define VEMRIX_ROW_LANE_AVX2_TARGET __attribute__((target("avx2,fma,f16c")))
#endif

namespace vemrix::row_lane {

#if VEMRIX_ROW_LANE_X86

namespace {

inline constexpr size_t kAvx2RowLaneWeights = 4;  // weight rows per pass (16 vector registers)

VEMRIX_ROW_LANE_AVX2_TARGET inline __m256i avx2_row_lane_word(const uint8_t* u) {
    int32_t word;
    std::memcpy(&word, u, 4);
    return _mm256_set1_epi32(word);
}

// W Q4_K weight rows against lanes 8 half .. 8 half + 7 of one group.
template <size_t W>
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_q4k_half(const RowLaneQ8K::Block* a, size_t bpr, size_t half,
                                               const Q4KUnpacked* const* wr, float (*res)[kRowLanes]) {
    const size_t o = 8 * half;
    // The running sums stay in res (sixteen vector registers hold the rest).
    for (size_t w = 0; w < W; ++w) _mm256_storeu_ps(res[w] + o, _mm256_setzero_ps());
    for (size_t i = 0; i < bpr; ++i) {
        const RowLaneQ8K::Block& blk = a[i];
        __m256i s[W];
        for (size_t w = 0; w < W; ++w) s[w] = _mm256_setzero_si256();
        for (size_t j = 0; j < 8; ++j) {
#pragma GCC unroll 2
            for (size_t qd = 0; qd < 2; ++qd) {
                // Four words: each 16-bit half of a lane sums eight products,
                // at most 8 * 15 * 128 = 15360 in magnitude.
                const size_t t0 = 8 * j + 4 * qd;
                const __m256i* yq = reinterpret_cast<const __m256i*>(blk.q[t0] + o);
                const __m256i y0 = _mm256_load_si256(yq), y1 = _mm256_load_si256(yq + 2);
                const __m256i y2 = _mm256_load_si256(yq + 4), y3 = _mm256_load_si256(yq + 6);
#pragma GCC unroll 4
                for (size_t w = 0; w < W; ++w) {
                    const uint8_t* u = wr[w][i].u + 4 * t0;
                    const __m256i p01 = _mm256_add_epi16(_mm256_maddubs_epi16(avx2_row_lane_word(u), y0),
                                                         _mm256_maddubs_epi16(avx2_row_lane_word(u + 4), y1));
                    const __m256i p23 = _mm256_add_epi16(_mm256_maddubs_epi16(avx2_row_lane_word(u + 8), y2),
                                                         _mm256_maddubs_epi16(avx2_row_lane_word(u + 12), y3));
                    s[w] = _mm256_add_epi32(s[w], _mm256_madd_epi16(_mm256_add_epi16(p01, p23),
                                                                    _mm256_set1_epi16(static_cast<int16_t>(wr[w][i].sc[j]))));
                }
            }
        }
        const __m256 yd = _mm256_load_ps(blk.d + o);
#pragma GCC unroll 4
        for (size_t w = 0; w < W; ++w) {
            const Q4KUnpacked& x = wr[w][i];
            __m256i mins = _mm256_setzero_si256();
#pragma GCC unroll 4
            for (size_t q = 0; q < 4; ++q)
                mins = _mm256_add_epi32(
                    mins, _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(blk.pairs[q] + o)),
                                            _mm256_set1_epi32(x.mn[q])));
            const __m256 sumi = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(x.d), yd), _mm256_cvtepi32_ps(s[w]));
            const __m256 summ = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(x.dmin), yd), _mm256_cvtepi32_ps(mins));
            _mm256_storeu_ps(res[w] + o, _mm256_add_ps(_mm256_loadu_ps(res[w] + o), _mm256_sub_ps(sumi, summ)));
        }
    }
}

// W Q6_K weight rows against lanes 8 half .. 8 half + 7 of one group.
template <size_t W>
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_q6k_half(const RowLaneQ8K::Block* a, size_t bpr, size_t half,
                                               const Q6KUnpacked* const* wr, float (*res)[kRowLanes]) {
    const size_t o = 8 * half;
    // y + 128 as an unsigned byte: y with its top bit flipped.
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    for (size_t w = 0; w < W; ++w) _mm256_storeu_ps(res[w] + o, _mm256_setzero_ps());
    for (size_t i = 0; i < bpr; ++i) {
        const RowLaneQ8K::Block& blk = a[i];
        __m256i s[W];
        for (size_t w = 0; w < W; ++w) s[w] = _mm256_set1_epi32(wr[w][i].corr);
        for (size_t j = 0; j < 16; ++j) {
            const size_t t0 = 4 * j;
#pragma GCC unroll 2
            for (size_t pr = 0; pr < 2; ++pr) {
                // Two words: each 16-bit half of a lane sums four products
                // (q - 32) * (y + 128), at most 4 * 32 * 255 = 32640 in magnitude.
                const __m256i y0 = _mm256_xor_si256(
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.q[t0 + 2 * pr] + o)), flip);
                const __m256i y1 = _mm256_xor_si256(
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.q[t0 + 2 * pr + 1] + o)), flip);
#pragma GCC unroll 4
                for (size_t w = 0; w < W; ++w) {
                    const uint8_t* u = reinterpret_cast<const uint8_t*>(wr[w][i].s) + 4 * (t0 + 2 * pr);
                    const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(y0, avx2_row_lane_word(u)),
                                                       _mm256_maddubs_epi16(y1, avx2_row_lane_word(u + 4)));
                    s[w] = _mm256_add_epi32(
                        s[w], _mm256_madd_epi16(p, _mm256_set1_epi16(static_cast<int16_t>(wr[w][i].sc[j]))));
                }
            }
        }
        const __m256 yd = _mm256_load_ps(blk.d + o);
#pragma GCC unroll 4
        for (size_t w = 0; w < W; ++w)
            _mm256_storeu_ps(res[w] + o, _mm256_add_ps(_mm256_loadu_ps(res[w] + o),
                                                       _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(wr[w][i].d), yd),
                                                                     _mm256_cvtepi32_ps(s[w]))));
    }
}

// out[32 i + j] = d_i * q_ij (exact in f32) for the bpr blocks of row.
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_decode_q8_0(const BlockQ8_0* row, size_t bpr, float* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const __m256 d = _mm256_set1_ps(_cvtsh_ss(row[i].d.bits));
#pragma GCC unroll 4
        for (size_t c = 0; c < QK8_0 / 8; ++c) {
            const __m128i q8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row[i].qs + 8 * c));
            _mm256_storeu_ps(out + QK8_0 * i + 8 * c, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q8))));
        }
    }
}

// W decoded Q8_0 weight rows (value j of row w at wd[w][j * ws]) against one
// half (xh: its eight lanes per value) of an f32 group's chunk; acc + o holds
// the half's running sums.
template <size_t W>
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_q8_0_half(const float* xh, size_t blocks, size_t o, const float* const* wd,
                                                size_t ws, float (*accp)[kRowLanes]) {
    for (size_t b = 0; b < blocks; ++b) {
        __m256 s[W];
        for (size_t w = 0; w < W; ++w) s[w] = _mm256_setzero_ps();
        const float* xb = xh + QK8_0 * 8 * b;
#pragma GCC unroll 4
        for (size_t j = 0; j < QK8_0; ++j) {
            const __m256 xv = _mm256_load_ps(xb + 8 * j);
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w)
                s[w] = _mm256_add_ps(s[w], _mm256_mul_ps(xv, _mm256_broadcast_ss(wd[w] + (QK8_0 * b + j) * ws)));
        }
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) _mm256_storeu_ps(accp[w] + o, _mm256_add_ps(_mm256_loadu_ps(accp[w] + o), s[w]));
    }
}

// W decoded Q8_0 weight rows against both halves of an f32 group's chunk:
// each weight value is broadcast once for sixteen lanes, so a value step
// takes W + 2 loads for 4 W floating-point operations where one half at a
// time takes W + 1 for 2 W (about 7% less time on a Zen 5 core, whose
// arithmetic pipes otherwise wait on the loads). Every sum is the one the
// one-half kernel forms.
template <size_t W>
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_q8_0_both(const float* const* xh, size_t blocks, const float* const* wd,
                                                size_t ws, float (*accp)[kRowLanes]) {
    for (size_t b = 0; b < blocks; ++b) {
        __m256 s0[W], s1[W];
        for (size_t w = 0; w < W; ++w) s0[w] = s1[w] = _mm256_setzero_ps();
        const float* x0 = xh[0] + QK8_0 * 8 * b;
        const float* x1 = xh[1] + QK8_0 * 8 * b;
#pragma GCC unroll 4
        for (size_t j = 0; j < QK8_0; ++j) {
            const __m256 v0 = _mm256_load_ps(x0 + 8 * j), v1 = _mm256_load_ps(x1 + 8 * j);
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w) {
                const __m256 c = _mm256_broadcast_ss(wd[w] + (QK8_0 * b + j) * ws);
                s0[w] = _mm256_add_ps(s0[w], _mm256_mul_ps(v0, c));
                s1[w] = _mm256_add_ps(s1[w], _mm256_mul_ps(v1, c));
            }
        }
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) {
            _mm256_storeu_ps(accp[w], _mm256_add_ps(_mm256_loadu_ps(accp[w]), s0[w]));
            _mm256_storeu_ps(accp[w] + 8, _mm256_add_ps(_mm256_loadu_ps(accp[w] + 8), s1[w]));
        }
    }
}

VEMRIX_ROW_LANE_AVX2_TARGET void decode_q8_0_group_avx2(const uint8_t* grp, size_t bpr, size_t b0, size_t nb,
                                                        float* dec) {
    const __m256 inv = _mm256_set1_ps(1.0f / 16777216.0f);
    const __m256i top = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    for (size_t b = 0; b < nb; ++b) {
        const uint8_t* q = grp + 32 * bpr + 512 * (b0 + b);
        float* o = dec + 32 * 16 * b;
        for (size_t h = 0; h < 2; ++h) {
            const __m256 d = _mm256_mul_ps(
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grp + 32 * (b0 + b) + 16 * h))),
                inv);
            for (size_t t = 0; t < 8; ++t) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 64 * t + 32 * h));
                // Byte u of each 32-bit lane in the top byte: q * 2^24, exact
                // as f32; the scale carries 2^-24.
                const __m256i u0 = _mm256_slli_epi32(v, 24);
                const __m256i u1 = _mm256_and_si256(_mm256_slli_epi32(v, 16), top);
                const __m256i u2 = _mm256_and_si256(_mm256_slli_epi32(v, 8), top);
                const __m256i u3 = _mm256_and_si256(v, top);
                _mm256_storeu_ps(o + 16 * (4 * t) + 8 * h, _mm256_mul_ps(d, _mm256_cvtepi32_ps(u0)));
                _mm256_storeu_ps(o + 16 * (4 * t + 1) + 8 * h, _mm256_mul_ps(d, _mm256_cvtepi32_ps(u1)));
                _mm256_storeu_ps(o + 16 * (4 * t + 2) + 8 * h, _mm256_mul_ps(d, _mm256_cvtepi32_ps(u2)));
                _mm256_storeu_ps(o + 16 * (4 * t + 3) + 8 * h, _mm256_mul_ps(d, _mm256_cvtepi32_ps(u3)));
            }
        }
    }
}

void q4k_group_avx2(const RowLaneQ8K& act, size_t g, const Q4KUnpacked* const* rows, size_t cnt, unsigned halves,
                    float (*res)[kRowLanes]) {
    for (size_t half = 0; half < 2; ++half) {
        if (!(halves >> half & 1u)) continue;
        size_t w = 0;
        for (; w + kAvx2RowLaneWeights <= cnt; w += kAvx2RowLaneWeights)
            avx2_q4k_half<kAvx2RowLaneWeights>(act.group(g), act.blocks_per_row(), half, rows + w, res + w);
        for (; w < cnt; ++w) avx2_q4k_half<1>(act.group(g), act.blocks_per_row(), half, rows + w, res + w);
    }
}

void q6k_group_avx2(const RowLaneQ8K& act, size_t g, const Q6KUnpacked* const* rows, size_t cnt, unsigned halves,
                    float (*res)[kRowLanes]) {
    for (size_t half = 0; half < 2; ++half) {
        if (!(halves >> half & 1u)) continue;
        size_t w = 0;
        for (; w + kAvx2RowLaneWeights <= cnt; w += kAvx2RowLaneWeights)
            avx2_q6k_half<kAvx2RowLaneWeights>(act.group(g), act.blocks_per_row(), half, rows + w, res + w);
        for (; w < cnt; ++w) avx2_q6k_half<1>(act.group(g), act.blocks_per_row(), half, rows + w, res + w);
    }
}

VEMRIX_ROW_LANE_AVX2_TARGET void store_rows_avx2(const float (*res)[kRowLanes], float* out, size_t ldo) {
    for (size_t h = 0; h < 2; ++h) {
        // An 8 x 8 transpose: pairs of weight rows interleaved, then quads,
        // then the two 128-bit halves brought together.
        __m256 r[8], t[8], u[8];
        for (size_t w = 0; w < 8; ++w) r[w] = _mm256_loadu_ps(res[w] + 8 * h);
        for (size_t q = 0; q < 4; ++q) {
            t[2 * q] = _mm256_unpacklo_ps(r[2 * q], r[2 * q + 1]);
            t[2 * q + 1] = _mm256_unpackhi_ps(r[2 * q], r[2 * q + 1]);
        }
        for (size_t q = 0; q < 2; ++q) {
            u[4 * q] = _mm256_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
            u[4 * q + 1] = _mm256_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
            u[4 * q + 2] = _mm256_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
            u[4 * q + 3] = _mm256_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
        }
        float* o = out + 8 * h * ldo;
        for (size_t c = 0; c < 4; ++c) {
            _mm256_storeu_ps(o + c * ldo, _mm256_permute2f128_ps(u[c], u[4 + c], 0x20));
            _mm256_storeu_ps(o + (c + 4) * ldo, _mm256_permute2f128_ps(u[c], u[4 + c], 0x31));
        }
    }
}

void q8_0_group_avx2(const RowLaneF32& act, size_t g, size_t b0, size_t blocks,
                     const float* const* wd, size_t ws, size_t cnt, unsigned halves,
                     float (*acc)[kRowLanes]) {
    const float* xh[2] = {act.half(g, 0) + QK8_0 * 8 * b0, act.half(g, 1) + QK8_0 * 8 * b0};
    if (halves == 3u) {
        size_t w = 0;
        for (; w + kAvx2RowLaneWeights <= cnt; w += kAvx2RowLaneWeights)
            avx2_q8_0_both<kAvx2RowLaneWeights>(xh, blocks, wd + w, ws, acc + w);
        for (; w < cnt; ++w) avx2_q8_0_both<1>(xh, blocks, wd + w, ws, acc + w);
        return;
    }
    for (size_t half = 0; half < 2; ++half) {
        if (!(halves >> half & 1u)) continue;
        if (cnt == kWeightRows) {
            avx2_q8_0_half<kWeightRows>(xh[half], blocks, 8 * half, wd, ws, acc);
        } else {
            for (size_t w = 0; w < cnt; ++w) avx2_q8_0_half<1>(xh[half], blocks, 8 * half, wd + w, ws, acc + w);
        }
    }
}

}  // namespace

const RowLaneOps& avx2_ops() {
    static const RowLaneOps ops = {q4k_group_avx2,         q6k_group_avx2,  avx2_decode_q8_0,
                                   decode_q8_0_group_avx2, q8_0_group_avx2, store_rows_avx2};
    return ops;
}

#else

const RowLaneOps& avx2_ops() { invariant_stop("row-lane kernels used off x86"); }

#endif

}  // namespace vemrix::row_lane

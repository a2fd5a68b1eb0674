// SIMD forms of the Q8_0 row product (one activation row, and several
// activation rows against one weight group), compiled for every target
// Highway knows and chosen at run time. The scalar reference is
// q8_0_reference.cpp; the prompt form (sixteen activation rows per vector
// group) is row_lane_kernels.h.
//
// Each block's 32 products x[j] * (d * q[j]) are summed in index order, as the
// scalar form does, with one vector lane per block: lane i of a group works
// on block i, so the in-order sums of 8 (AVX2) or 16 (AVX-512) blocks advance
// together; the block sums then join the row's sum one after another in block
// order. d * q is exact in f32, so every value equals the scalar form's.
//
// One in-order sum is a chain of dependent additions; several weight rows (or
// activation rows) are kept in flight side by side, each with its own chain,
// so the additions' latency overlaps without changing any order.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/q8_0_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/tensor/q8_0_row_groups.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace q8_0_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;

#undef VEMRIX_Q8_X86_512
#undef VEMRIX_Q8_X86_256
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
#define VEMRIX_Q8_X86_512 1
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
#define VEMRIX_Q8_X86_256 1
#endif

#if defined(VEMRIX_Q8_X86_512) || defined(VEMRIX_Q8_X86_256)
// Lane i of T[t] = bytes 4t .. 4t+3 of the quants of block b[i * stride],
// eight blocks (an 8 x 8 transpose of 32-bit words).
HWY_INLINE void q8_transpose8(const BlockQ8_0* b, __m256i* T, size_t stride = 1) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[i * stride].qs));
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    T[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    T[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    T[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    T[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    T[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    T[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    T[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    T[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

HWY_INLINE __m128i q8_half_scales8(const BlockQ8_0* b) {
    return _mm_setr_epi16(static_cast<short>(b[0].d.bits), static_cast<short>(b[1].d.bits),
                          static_cast<short>(b[2].d.bits), static_cast<short>(b[3].d.bits),
                          static_cast<short>(b[4].d.bits), static_cast<short>(b[5].d.bits),
                          static_cast<short>(b[6].d.bits), static_cast<short>(b[7].d.bits));
}

// The quants reach the products as q * 2^24 (a byte shuffle puts each quant
// in the top byte of its 32-bit lane, one conversion makes it f32), and the
// scale as d * 2^-24. Both factors are exact (d * 2^-24 stays a normal f32
// for every f16 d, inf and NaN stay what they are), so their product is the
// exact d * q the scalar form multiplies x by, rounded to itself.
constexpr float kQ8Inv2p24 = 1.0f / 16777216.0f;

// pshufb control that moves byte u of every 32-bit word of a 128-bit lane to
// that word's top byte and clears the other three.
template <int U>
HWY_INLINE __m128i q8_top_byte_mask() {
    constexpr char z = static_cast<char>(0x80);
    return _mm_setr_epi8(z, z, z, U, z, z, z, 4 + U, z, z, z, 8 + U, z, z, z, 12 + U);
}
#endif

#if defined(VEMRIX_Q8_X86_512)
// Sixteen blocks per group, one per lane of a 512-bit vector.
struct Q8V {
    static constexpr size_t N = 16;
    using F = __m512;
    using I = __m512i;
    static HWY_INLINE void quants(const BlockQ8_0* b, I* T) {
        __m256i lo[8], hi[8];
        q8_transpose8(b, lo);
        q8_transpose8(b + 8, hi);
        for (int t = 0; t < 8; ++t) T[t] = _mm512_inserti64x4(_mm512_castsi256_si512(lo[t]), hi[t], 1);
    }
    static HWY_INLINE F scales(const BlockQ8_0* b) {
        return _mm512_mul_ps(_mm512_cvtph_ps(_mm256_set_m128i(q8_half_scales8(b + 8), q8_half_scales8(b))),
                             _mm512_set1_ps(kQ8Inv2p24));
    }
    // Byte u of every 32-bit lane moved to the lane's top byte (zeros below)
    // and converted: q * 2^24 as f32 (exact). scales() carries the 2^-24.
    template <int U>
    static HWY_INLINE F byte(I v) {
        return _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(q8_top_byte_mask<U>())));
    }
    static HWY_INLINE F load(const float* p) { return _mm512_load_ps(p); }
    static HWY_INLINE void store(float* p, F v) { _mm512_store_ps(p, v); }
    static HWY_INLINE F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static HWY_INLINE F add(F a, F b) { return _mm512_add_ps(a, b); }
    static HWY_INLINE F zero() { return _mm512_setzero_ps(); }
};
#elif defined(VEMRIX_Q8_X86_256)
// Eight blocks per group, one per lane of a 256-bit vector.
struct Q8V {
    static constexpr size_t N = 8;
    using F = __m256;
    using I = __m256i;
    static HWY_INLINE void quants(const BlockQ8_0* b, I* T) { q8_transpose8(b, T); }
    static HWY_INLINE F scales(const BlockQ8_0* b) {
        return _mm256_mul_ps(_mm256_cvtph_ps(q8_half_scales8(b)), _mm256_set1_ps(kQ8Inv2p24));
    }
    template <int U>
    static HWY_INLINE F byte(I v) {
        return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(q8_top_byte_mask<U>())));
    }
    static HWY_INLINE F load(const float* p) { return _mm256_load_ps(p); }
    static HWY_INLINE void store(float* p, F v) { _mm256_store_ps(p, v); }
    static HWY_INLINE F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static HWY_INLINE F add(F a, F b) { return _mm256_add_ps(a, b); }
    static HWY_INLINE F zero() { return _mm256_setzero_ps(); }
};
#endif

#if defined(VEMRIX_Q8_X86_512) || defined(VEMRIX_Q8_X86_256)
size_t Q8Lanes() { return Q8V::N; }
#else
size_t Q8Lanes() { return hn::Lanes(DF()); }
#endif

// xt[(g * 32 + j) * N + i] = x[32 * (g * N + i) + j] for the full groups.
void Q8Transpose(const float* x, size_t groups, float* xt) {
    const size_t n = Q8Lanes();
    for (size_t g = 0; g < groups; ++g)
        for (size_t i = 0; i < n; ++i) {
            const float* src = x + 32 * (g * n + i);
            float* dst = xt + g * 32 * n + i;
            for (size_t j = 0; j < 32; ++j) dst[j * n] = src[j];
        }
}

HWY_INLINE float block_sum(const BlockQ8_0& b, const float* x) {
    const float d = to_f32(b.d);
    float s = 0.0f;
    for (size_t j = 0; j < 32; ++j) s = s + x[j] * (d * static_cast<float>(b.qs[j]));
    return s;
}

#if defined(VEMRIX_Q8_X86_512) || defined(VEMRIX_Q8_X86_256)
// R weight rows (bpr blocks apart) against one activation: out[r * ostride].
template <size_t R>
HWY_INLINE void q8_weight_rows(float* out, size_t ostride, const float* x, const float* xt, size_t used,
                               const BlockQ8_0* w, size_t bpr) {
    constexpr size_t N = Q8V::N;
    const size_t groups = used / N;
    HWY_ALIGN float lanes[R][N];
    float acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = 0.0f;
    for (size_t g = 0; g < groups; ++g) {
        typename Q8V::I T[R][8];
        typename Q8V::F d[R], s[R];
        for (size_t r = 0; r < R; ++r) {
            Q8V::quants(w + r * bpr + g * N, T[r]);
            d[r] = Q8V::scales(w + r * bpr + g * N);
            s[r] = Q8V::zero();
            // The same group of the next R rows, requested now: a row of a
            // decode product is a short stream (2 KiB at 2048 values) that
            // the hardware prefetcher barely gets ahead of on its own.
            const char* next = reinterpret_cast<const char*>(w + (R + r) * bpr + g * N);
            for (size_t off = 0; off < N * sizeof(BlockQ8_0); off += 64) _mm_prefetch(next + off, _MM_HINT_T0);
        }
        const float* xg = xt + g * 32 * N;
        for (size_t t = 0; t < 8; ++t) {
            const auto x0 = Q8V::load(xg + (4 * t) * N), x1 = Q8V::load(xg + (4 * t + 1) * N);
            const auto x2 = Q8V::load(xg + (4 * t + 2) * N), x3 = Q8V::load(xg + (4 * t + 3) * N);
            for (size_t r = 0; r < R; ++r) {
                s[r] = Q8V::add(s[r], Q8V::mul(x0, Q8V::mul(d[r], Q8V::template byte<0>(T[r][t]))));
                s[r] = Q8V::add(s[r], Q8V::mul(x1, Q8V::mul(d[r], Q8V::template byte<1>(T[r][t]))));
                s[r] = Q8V::add(s[r], Q8V::mul(x2, Q8V::mul(d[r], Q8V::template byte<2>(T[r][t]))));
                s[r] = Q8V::add(s[r], Q8V::mul(x3, Q8V::mul(d[r], Q8V::template byte<3>(T[r][t]))));
            }
        }
        for (size_t r = 0; r < R; ++r) Q8V::store(lanes[r], s[r]);
        for (size_t i = 0; i < N; ++i)
            for (size_t r = 0; r < R; ++r) acc[r] = acc[r] + lanes[r][i];
    }
    for (size_t r = 0; r < R; ++r) {
        float a = acc[r];
        for (size_t b = groups * N; b < used; ++b) a = a + block_sum(w[r * bpr + b], x + 32 * b);
        out[r * ostride] = a;
    }
}
#else
// The per-block in-order sums of one group of N blocks, lane i = block i.
template <int U>
HWY_INLINE hn::Vec<DI> byte_lane(hn::Vec<DI> g) {
    return hn::ShiftRight<24>(hn::ShiftLeft<24 - 8 * U>(g));
}

HWY_INLINE void group_products(const BlockQ8_0* blocks, const float* xt, hn::Vec<DF>& s) {
    const DF df;
    const DI di;
    const size_t n = hn::Lanes(df);
    HWY_ALIGN float dv[hn::MaxLanes(df)];
    for (size_t i = 0; i < n; ++i) dv[i] = to_f32(blocks[i].d);
    const auto d = hn::Load(df, dv);
    const auto offs = hn::Mul(hn::Iota(di, 0), hn::Set(di, static_cast<int32_t>(sizeof(BlockQ8_0))));
    const auto* base = reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(blocks) + 2);
    s = hn::Zero(df);
    for (size_t t = 0; t < 8; ++t) {
        const auto g = hn::GatherOffset(di, base, hn::Add(offs, hn::Set(di, static_cast<int32_t>(4 * t))));
        const float* xv = xt + 4 * t * n;
        s = hn::Add(s, hn::Mul(hn::Load(df, xv), hn::Mul(d, hn::ConvertTo(df, byte_lane<0>(g)))));
        s = hn::Add(s, hn::Mul(hn::Load(df, xv + n), hn::Mul(d, hn::ConvertTo(df, byte_lane<1>(g)))));
        s = hn::Add(s, hn::Mul(hn::Load(df, xv + 2 * n), hn::Mul(d, hn::ConvertTo(df, byte_lane<2>(g)))));
        s = hn::Add(s, hn::Mul(hn::Load(df, xv + 3 * n), hn::Mul(d, hn::ConvertTo(df, hn::ShiftRight<24>(g)))));
    }
}
#endif

// ------------------------------------------------------ sixteen rows in row order
// Sixteen consecutive weight rows of a file's row order at once, lane i =
// row i: each block of the sixteen rows is transposed in registers into the
// words the row groups store (four quants of one row per 32-bit lane), so
// the products run as over row groups, with no sum across lanes at the end
// of a block. Each output is the scalar form's value: per block the 32
// products in index order, then the block sums in block order. AVX-512
// only: with AVX2 the sixteen rows' transposes and scales cost more than the
// sums across lanes they save (the one-block-per-lane form stays there).
#if defined(VEMRIX_Q8_X86_512)
constexpr size_t kQ8OrderRows = 16;

// The next sixteen rows' bytes, requested into the second-level cache a
// slice per step (the first-level cache could not hold a whole group of
// long rows beside the one being read).
HWY_INLINE void q8_order_prefetch(const uint8_t* next, size_t from, size_t bytes) {
    for (size_t off = 0; off < bytes; off += 64)
        _mm_prefetch(reinterpret_cast<const char*>(next + from + off), _MM_HINT_T1);
}

// T[t] lane i = quant word t of block b of row i (rows bpr blocks apart).
HWY_INLINE void q8_rows16_quants(const BlockQ8_0* w, size_t bpr, size_t b, __m512i* T) {
    __m512i z[8];
    for (size_t i = 0; i < 8; ++i)
        z[i] = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[i * bpr + b].qs))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[(i + 8) * bpr + b].qs)), 1);
    // An 8 x 8 word transpose in each 256-bit half (rows 0-7 below, 8-15 above).
    const __m512i t0 = _mm512_unpacklo_epi32(z[0], z[1]), t1 = _mm512_unpackhi_epi32(z[0], z[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(z[2], z[3]), t3 = _mm512_unpackhi_epi32(z[2], z[3]);
    const __m512i t4 = _mm512_unpacklo_epi32(z[4], z[5]), t5 = _mm512_unpackhi_epi32(z[4], z[5]);
    const __m512i t6 = _mm512_unpacklo_epi32(z[6], z[7]), t7 = _mm512_unpackhi_epi32(z[6], z[7]);
    const __m512i u0 = _mm512_unpacklo_epi64(t0, t2), u1 = _mm512_unpackhi_epi64(t0, t2);
    const __m512i u2 = _mm512_unpacklo_epi64(t1, t3), u3 = _mm512_unpackhi_epi64(t1, t3);
    const __m512i u4 = _mm512_unpacklo_epi64(t4, t6), u5 = _mm512_unpackhi_epi64(t4, t6);
    const __m512i u6 = _mm512_unpacklo_epi64(t5, t7), u7 = _mm512_unpackhi_epi64(t5, t7);
    // The 128-bit quarters: rows 0-3 and 4-7 of each half side by side.
    const __m512i lo = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i hi = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    T[0] = _mm512_permutex2var_epi64(u0, lo, u4);
    T[4] = _mm512_permutex2var_epi64(u0, hi, u4);
    T[1] = _mm512_permutex2var_epi64(u1, lo, u5);
    T[5] = _mm512_permutex2var_epi64(u1, hi, u5);
    T[2] = _mm512_permutex2var_epi64(u2, lo, u6);
    T[6] = _mm512_permutex2var_epi64(u2, hi, u6);
    T[3] = _mm512_permutex2var_epi64(u3, lo, u7);
    T[7] = _mm512_permutex2var_epi64(u3, hi, u7);
}

// d * 2^-24 of block b of the sixteen rows, row_bytes apart (read one by
// one: a gather of the sixteen was slower).
HWY_INLINE __m512 q8_rows16_scales(const BlockQ8_0* w, size_t row_bytes, size_t b) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(w + b);
    alignas(32) uint16_t d[kQ8OrderRows];
    for (size_t i = 0; i < kQ8OrderRows; ++i) std::memcpy(&d[i], p + i * row_bytes, 2);
    return _mm512_mul_ps(_mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(d))),
                         _mm512_set1_ps(kQ8Inv2p24));
}

// s + block b's products of the sixteen rows, T its words, d its scales.
HWY_INLINE __m512 q8_rows16_step(__m512 s, __m512i v, __m512 d, const float* xt, __m512i m0, __m512i m1,
                                 __m512i m2, __m512i m3) {
    s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_set1_ps(xt[0]), _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v, m0)))));
    s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_set1_ps(xt[1]), _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v, m1)))));
    s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_set1_ps(xt[2]), _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v, m2)))));
    return _mm512_add_ps(s, _mm512_mul_ps(_mm512_set1_ps(xt[3]), _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v, m3)))));
}

// out[i] for rows i = 0 .. 15 from w (bpr blocks apart), `used` blocks;
// `next_rows`: the sixteen rows (bpr blocks apart) read after these.
HWY_INLINE void q8_rows16(float* out, const float* x, const BlockQ8_0* w, size_t bpr, size_t used,
                          const BlockQ8_0* next_rows) {
    const __m512i m0 = _mm512_broadcast_i32x4(q8_top_byte_mask<0>());
    const __m512i m1 = _mm512_broadcast_i32x4(q8_top_byte_mask<1>());
    const __m512i m2 = _mm512_broadcast_i32x4(q8_top_byte_mask<2>());
    const __m512i m3 = _mm512_broadcast_i32x4(q8_top_byte_mask<3>());
    const size_t row_bytes = bpr * sizeof(BlockQ8_0);
    const uint8_t* next = reinterpret_cast<const uint8_t*>(next_rows);
    constexpr size_t kStepBytes = 2 * kQ8OrderRows * sizeof(BlockQ8_0);
    __m512 acc = _mm512_setzero_ps();
    size_t b = 0;
    // Two blocks in flight: two independent chains of additions.
    // The transposed words wait in memory (a store and a load per word),
    // which keeps the compiler from holding every converted quant of both
    // blocks in registers at once.
    alignas(64) __m512i T0[8], T1[8];
    for (; b + 2 <= used; b += 2) {
        q8_rows16_quants(w, bpr, b, T0);
        q8_rows16_quants(w, bpr, b + 1, T1);
        const __m512 d0 = q8_rows16_scales(w, row_bytes, b), d1 = q8_rows16_scales(w, row_bytes, b + 1);
        q8_order_prefetch(next, b / 2 * kStepBytes, kStepBytes);
        const float* x0 = x + 32 * b;
        __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
#pragma GCC unroll 1
        for (size_t t = 0; t < 8; ++t) {
            s0 = q8_rows16_step(s0, T0[t], d0, x0 + 4 * t, m0, m1, m2, m3);
            s1 = q8_rows16_step(s1, T1[t], d1, x0 + 32 + 4 * t, m0, m1, m2, m3);
        }
        acc = _mm512_add_ps(acc, s0);
        acc = _mm512_add_ps(acc, s1);
    }
    if (b < used) {
        q8_rows16_quants(w, bpr, b, T0);
        const __m512 d0 = q8_rows16_scales(w, row_bytes, b);
        __m512 s0 = _mm512_setzero_ps();
#pragma GCC unroll 1
        for (size_t t = 0; t < 8; ++t) s0 = q8_rows16_step(s0, T0[t], d0, x + 32 * b + 4 * t, m0, m1, m2, m3);
        acc = _mm512_add_ps(acc, s0);
    }
    _mm512_storeu_ps(out, acc);
}
#endif

// out[r] for `rows` weight rows of bpr blocks, using `used` blocks of x.
// xt holds the transposed groups of x (Q8Transpose), aligned. `then`, when
// not null, holds the rows (bpr blocks apart) the caller reads next, which
// the last rows request ahead instead of the rows after w's.
void Q8MatvecT(float* out, size_t rows, const float* x, const float* xt, size_t used,
               const BlockQ8_0* w, size_t bpr, const BlockQ8_0* then) {
#if defined(VEMRIX_Q8_X86_512) || defined(VEMRIX_Q8_X86_256)
    // With AVX-512, sixteen rows side by side while sixteen remain (1.2-1.3
    // times the one-block-per-lane form's rate on a Zen 4 core). Then two
    // rows in flight: enough independent sums to hide the additions'
    // latency, and both forms stream faster from memory with two rows than
    // with four (fewer concurrent streams for the prefetchers, the same
    // arithmetic rate from cache).
    constexpr size_t kRows = 2;
    size_t r = 0;
#if defined(VEMRIX_Q8_X86_512)
    for (; r + kQ8OrderRows <= rows; r += kQ8OrderRows) {
        // The rows after these in w while sixteen more follow (or the rows
        // past w when the caller names none), else the caller's next rows.
        const BlockQ8_0* ahead =
            then != nullptr && r + 2 * kQ8OrderRows > rows ? then : w + (r + kQ8OrderRows) * bpr;
        q8_rows16(out + r, x, w + r * bpr, bpr, used, ahead);
    }
#else
    (void)then;
#endif
    for (; r + kRows <= rows; r += kRows) q8_weight_rows<kRows>(out + r, 1, x, xt, used, w + r * bpr, bpr);
    for (; r < rows; ++r) q8_weight_rows<1>(out + r, 1, x, xt, used, w + r * bpr, bpr);
#else
    (void)then;
    const DF df;
    const size_t n = Q8Lanes();
    const size_t groups = used / n;
    HWY_ALIGN float lanes[hn::MaxLanes(df)];
    for (size_t r = 0; r < rows; ++r) {
        const BlockQ8_0* row = w + r * bpr;
        float acc = 0.0f;
        for (size_t g = 0; g < groups; ++g) {
            hn::Vec<DF> s;
            group_products(row + g * n, xt + g * 32 * n, s);
            hn::Store(s, df, lanes);
            for (size_t i = 0; i < n; ++i) acc = acc + lanes[i];
        }
        for (size_t b = groups * n; b < used; ++b) acc = acc + block_sum(row[b], x + 32 * b);
        out[r] = acc;
    }
#endif
}

#if defined(VEMRIX_Q8_X86_512) || defined(VEMRIX_Q8_X86_256)
// R activation rows against one decoded weight group wq (32 vectors of d * q):
// acc[r] += the group's block sums in order.
template <size_t R>
HWY_INLINE void q8_group_acts(const float* const* xts, size_t g, const float* wq, float* acc) {
    constexpr size_t N = Q8V::N;
    HWY_ALIGN float lanes[R][N];
    typename Q8V::F s[R];
    for (size_t r = 0; r < R; ++r) s[r] = Q8V::zero();
    for (size_t jj = 0; jj < 32; ++jj) {
        const auto wv = Q8V::load(wq + N * jj);
        for (size_t r = 0; r < R; ++r) s[r] = Q8V::add(s[r], Q8V::mul(Q8V::load(xts[r] + g * 32 * N + N * jj), wv));
    }
    for (size_t r = 0; r < R; ++r) Q8V::store(lanes[r], s[r]);
    for (size_t i = 0; i < N; ++i)
        for (size_t r = 0; r < R; ++r) acc[r] = acc[r] + lanes[r][i];
}
#endif

// Several activation rows against weight rows j = 0 .. nw-1: out[r * ldo + j].
// Each weight group is decoded once (d * q, exact) and reused by every row;
// every output is still the in-order sum of the one-row kernel.
void Q8MatmulRows(size_t nx, const float* const* xs, const float* const* xts, size_t used,
                  const BlockQ8_0* w, size_t bpr, size_t nw, float* out, size_t ldo) {
#if defined(VEMRIX_Q8_X86_512) || defined(VEMRIX_Q8_X86_256)
    constexpr size_t N = Q8V::N;
    const size_t groups = used / N;
    HWY_ALIGN float wq[32 * N];
    constexpr size_t kMaxRows = 16;
    for (size_t r0 = 0; r0 < nx; r0 += kMaxRows) {
        const size_t nr = std::min(kMaxRows, nx - r0);
        for (size_t j = 0; j < nw; ++j) {
            const BlockQ8_0* row = w + j * bpr;
            float acc[kMaxRows] = {};
            for (size_t g = 0; g < groups; ++g) {
                typename Q8V::I T[8];
                Q8V::quants(row + N * g, T);
                const auto d = Q8V::scales(row + N * g);
                for (int t = 0; t < 8; ++t) {
                    Q8V::store(wq + N * (4 * t), Q8V::mul(d, Q8V::template byte<0>(T[t])));
                    Q8V::store(wq + N * (4 * t + 1), Q8V::mul(d, Q8V::template byte<1>(T[t])));
                    Q8V::store(wq + N * (4 * t + 2), Q8V::mul(d, Q8V::template byte<2>(T[t])));
                    Q8V::store(wq + N * (4 * t + 3), Q8V::mul(d, Q8V::template byte<3>(T[t])));
                }
                size_t r = 0;
                for (; r + 4 <= nr; r += 4) q8_group_acts<4>(xts + r0 + r, g, wq, acc + r);
                for (; r < nr; ++r) q8_group_acts<1>(xts + r0 + r, g, wq, acc + r);
            }
            for (size_t r = 0; r < nr; ++r) {
                float a = acc[r];
                for (size_t b = groups * N; b < used; ++b) a = a + block_sum(row[b], xs[r0 + r] + 32 * b);
                out[(r0 + r) * ldo + j] = a;
            }
        }
    }
#else
    for (size_t r = 0; r < nx; ++r) {
        for (size_t j = 0; j < nw; ++j)
            Q8MatvecT(out + r * ldo + j, 1, xs[r], xts[r], used, w + j * bpr, bpr, nullptr);
    }
#endif
}

// ------------------------------------------------------ row groups
// Sixteen weight rows interleaved (engine/tensor/q8_0_row_groups.h): lane i
// holds row i, so a group's products need no transposes; per block the 32
// products of each row join that row's block sum in index order, then the
// block sum joins the row's sum, block after block, as the scalar form does.
#if defined(VEMRIX_Q8_X86_512) || defined(VEMRIX_Q8_X86_256)
// Bytes ahead of the two blocks being read that are requested early, in the
// quants and in the scales: the hardware prefetchers restart at every 4 KiB
// page, which leaves a stream from memory waiting on its misses. Eight
// KiB (eight two-block steps) ahead: with 2 KiB a Zen 5 core still waited
// on most quant loads, and a two-thread decode ran about 25% slower (4 and
// 16 KiB were slower than 8 too).
constexpr size_t kQ8GroupPrefetch = 8192;
HWY_INLINE void q8_group_prefetch(const uint8_t* scales, const uint8_t* quants) {
    const char* q = reinterpret_cast<const char*>(quants) + kQ8GroupPrefetch;
    for (size_t off = 0; off < 1024; off += 64) _mm_prefetch(q + off, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(scales) + kQ8GroupPrefetch / 16, _MM_HINT_T0);
}
#endif

#if defined(VEMRIX_Q8_X86_512)
// Two blocks in flight: two independent chains of additions.
HWY_INLINE void q8_group512(float* out, const float* x, const uint8_t* grp, size_t bpr) {
    const __m512 inv = _mm512_set1_ps(kQ8Inv2p24);
    const __m512i m0 = _mm512_broadcast_i32x4(q8_top_byte_mask<0>());
    const __m512i m1 = _mm512_broadcast_i32x4(q8_top_byte_mask<1>());
    const __m512i m2 = _mm512_broadcast_i32x4(q8_top_byte_mask<2>());
    const __m512i m3 = _mm512_broadcast_i32x4(q8_top_byte_mask<3>());
    const uint8_t* scales = grp;
    const uint8_t* quants = grp + 32 * bpr;
    __m512 acc = _mm512_setzero_ps();
    size_t b = 0;
    for (; b + 2 <= bpr; b += 2) {
        const __m512 d0 = _mm512_mul_ps(
            _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + 32 * b))), inv);
        const __m512 d1 = _mm512_mul_ps(
            _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + 32 * b + 32))), inv);
        const uint8_t* q0 = quants + 512 * b;
        const float* x0 = x + 32 * b;
        q8_group_prefetch(scales + 32 * b, q0);
        __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
#pragma GCC unroll 1
        for (size_t t = 0; t < 8; ++t) {
            const __m512i v0 = _mm512_loadu_si512(q0 + 64 * t);
            const __m512i v1 = _mm512_loadu_si512(q0 + 512 + 64 * t);
            const float* xa = x0 + 4 * t;
            const float* xb = x0 + 32 + 4 * t;
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(xa[0]), _mm512_mul_ps(d0, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v0, m0)))));
            s1 = _mm512_add_ps(s1, _mm512_mul_ps(_mm512_set1_ps(xb[0]), _mm512_mul_ps(d1, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v1, m0)))));
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(xa[1]), _mm512_mul_ps(d0, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v0, m1)))));
            s1 = _mm512_add_ps(s1, _mm512_mul_ps(_mm512_set1_ps(xb[1]), _mm512_mul_ps(d1, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v1, m1)))));
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(xa[2]), _mm512_mul_ps(d0, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v0, m2)))));
            s1 = _mm512_add_ps(s1, _mm512_mul_ps(_mm512_set1_ps(xb[2]), _mm512_mul_ps(d1, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v1, m2)))));
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(xa[3]), _mm512_mul_ps(d0, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v0, m3)))));
            s1 = _mm512_add_ps(s1, _mm512_mul_ps(_mm512_set1_ps(xb[3]), _mm512_mul_ps(d1, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v1, m3)))));
        }
        acc = _mm512_add_ps(acc, s0);
        acc = _mm512_add_ps(acc, s1);
    }
    for (; b < bpr; ++b) {
        const __m512 d0 = _mm512_mul_ps(
            _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + 32 * b))), inv);
        const uint8_t* q0 = quants + 512 * b;
        const float* x0 = x + 32 * b;
        __m512 s0 = _mm512_setzero_ps();
        for (size_t t = 0; t < 8; ++t) {
            const __m512i v0 = _mm512_loadu_si512(q0 + 64 * t);
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(x0[4 * t]), _mm512_mul_ps(d0, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v0, m0)))));
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(x0[4 * t + 1]), _mm512_mul_ps(d0, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v0, m1)))));
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(x0[4 * t + 2]), _mm512_mul_ps(d0, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v0, m2)))));
            s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(x0[4 * t + 3]), _mm512_mul_ps(d0, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v0, m3)))));
        }
        acc = _mm512_add_ps(acc, s0);
    }
    _mm512_storeu_ps(out, acc);
}
#elif defined(VEMRIX_Q8_X86_256)
// The two halves of eight rows side by side: two independent chains of
// additions, enough for the two ports the 256-bit arithmetic shares.
HWY_INLINE __m256 q8_half_term(__m256 x, __m256 d, __m256i v, __m256i mask) {
    return _mm256_mul_ps(x, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, mask))));
}

HWY_INLINE void q8_group256(float* out, const float* x, const uint8_t* grp, size_t bpr) {
    const __m256 inv = _mm256_set1_ps(kQ8Inv2p24);
    const __m256i m0 = _mm256_broadcastsi128_si256(q8_top_byte_mask<0>());
    const __m256i m1 = _mm256_broadcastsi128_si256(q8_top_byte_mask<1>());
    const __m256i m2 = _mm256_broadcastsi128_si256(q8_top_byte_mask<2>());
    const __m256i m3 = _mm256_broadcastsi128_si256(q8_top_byte_mask<3>());
    const uint8_t* scales = grp;
    const uint8_t* quants = grp + 32 * bpr;
    __m256 acc_lo = _mm256_setzero_ps(), acc_hi = _mm256_setzero_ps();
    for (size_t b = 0; b < bpr; ++b) {
        const __m256 dl = _mm256_mul_ps(
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scales + 32 * b))), inv);
        const __m256 dh = _mm256_mul_ps(
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scales + 32 * b + 16))), inv);
        const uint8_t* q0 = quants + 512 * b;
        const float* x0 = x + 32 * b;
        if (b % 2 == 0) q8_group_prefetch(scales + 32 * b, q0);
        __m256 sl = _mm256_setzero_ps(), sh = _mm256_setzero_ps();
#pragma GCC unroll 1
        for (size_t t = 0; t < 8; ++t) {
            const __m256i vl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q0 + 64 * t));
            const __m256i vh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q0 + 64 * t + 32));
            const float* xt = x0 + 4 * t;
            __m256 xv = _mm256_broadcast_ss(xt);
            sl = _mm256_add_ps(sl, q8_half_term(xv, dl, vl, m0));
            sh = _mm256_add_ps(sh, q8_half_term(xv, dh, vh, m0));
            xv = _mm256_broadcast_ss(xt + 1);
            sl = _mm256_add_ps(sl, q8_half_term(xv, dl, vl, m1));
            sh = _mm256_add_ps(sh, q8_half_term(xv, dh, vh, m1));
            xv = _mm256_broadcast_ss(xt + 2);
            sl = _mm256_add_ps(sl, q8_half_term(xv, dl, vl, m2));
            sh = _mm256_add_ps(sh, q8_half_term(xv, dh, vh, m2));
            xv = _mm256_broadcast_ss(xt + 3);
            sl = _mm256_add_ps(sl, q8_half_term(xv, dl, vl, m3));
            sh = _mm256_add_ps(sh, q8_half_term(xv, dh, vh, m3));
        }
        acc_lo = _mm256_add_ps(acc_lo, sl);
        acc_hi = _mm256_add_ps(acc_hi, sh);
    }
    _mm256_storeu_ps(out, acc_lo);
    _mm256_storeu_ps(out + 8, acc_hi);
}
#endif

// The portable form: the same order, one row at a time.
HWY_INLINE void q8_group_portable(float* out, const float* x, const uint8_t* grp, size_t bpr) {
    for (size_t i = 0; i < 16; ++i) {
        float acc = 0.0f;
        for (size_t b = 0; b < bpr; ++b) {
            uint16_t bits;
            std::memcpy(&bits, grp + 2 * (16 * b + i), 2);
            const float d = to_f32(f16{bits});
            const int8_t* q = reinterpret_cast<const int8_t*>(grp + 32 * bpr + 512 * b + 4 * i);
            float s = 0.0f;
            for (size_t j = 0; j < 32; ++j)
                s = s + x[32 * b + j] * (d * static_cast<float>(q[64 * (j / 4) + j % 4]));
            acc = acc + s;
        }
        out[i] = acc;
    }
}

// out[16 g + i] for the rows of `groups` consecutive groups from `base`.
void Q8GroupRows(float* out, const float* x, const uint8_t* base, size_t groups, size_t bpr) {
    const size_t gbytes = 544 * bpr;
    for (size_t g = 0; g < groups; ++g) {
#if defined(VEMRIX_Q8_X86_512)
        q8_group512(out + 16 * g, x, base + g * gbytes, bpr);
#elif defined(VEMRIX_Q8_X86_256)
        q8_group256(out + 16 * g, x, base + g * gbytes, bpr);
#else
        q8_group_portable(out + 16 * g, x, base + g * gbytes, bpr);
#endif
    }
}

int64_t DispatchedTarget() { return HWY_TARGET; }

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace q8_0_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace q8_0_simd {
HWY_EXPORT(Q8Lanes);
HWY_EXPORT(Q8Transpose);
HWY_EXPORT(Q8MatvecT);
HWY_EXPORT(Q8MatmulRows);
HWY_EXPORT(Q8GroupRows);
HWY_EXPORT(DispatchedTarget);
}  // namespace q8_0_simd
using namespace q8_0_simd;

size_t q8_0_group_lanes() { return HWY_DYNAMIC_DISPATCH(Q8Lanes)(); }

Q8_0Activation::Q8_0Activation(std::span<const float> x) : x_(x) {
    const size_t n = q8_0_group_lanes();
    const size_t blocks = x.size() / QK8_0;
    lanes_ = n;
    groups_ = blocks / n;
    xt_.resize(groups_ * 32 * n);
    HWY_DYNAMIC_DISPATCH(Q8Transpose)(x.data(), groups_, xt_.data());
}

void Q8_0Activation::check_lanes() const {
    if (lanes_ != q8_0_group_lanes())
        invariant_stop("Q8_0 activation laid out for another instruction set than the one in use");
}

void Q8_0Activation::matvec(std::span<float> out, std::span<const BlockQ8_0> w, size_t k,
                            const BlockQ8_0* then) const {
    detail::check_matvec_q8_0(out.size(), x_.size(), w.size(), k);
    const size_t used = x_.size() / QK8_0;
    if (used == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    check_lanes();
    HWY_DYNAMIC_DISPATCH(Q8MatvecT)(out.data(), out.size(), x_.data(), xt_.data(), used, w.data(), k / QK8_0,
                                    then);
}

void q8_0_matmul_rows(std::span<const Q8_0Activation* const> acts, std::span<const BlockQ8_0> w, size_t k,
                      size_t nw, float* out, size_t ldo) {
    if (acts.empty() || nw == 0) return;
    const size_t xlen = acts[0]->x_.size();
    for (const auto* a : acts)
        if (a->x_.size() != xlen) invariant_stop("q8_0_matmul_rows: activation rows of different lengths");
    detail::check_matvec_q8_0(nw, xlen, w.size(), k);
    const size_t used = xlen / QK8_0;
    if (used == 0) {
        for (size_t r = 0; r < acts.size(); ++r) std::fill(out + r * ldo, out + r * ldo + nw, 0.0f);
        return;
    }
    std::vector<const float*> xs(acts.size()), xts(acts.size());
    for (size_t r = 0; r < acts.size(); ++r) {
        acts[r]->check_lanes();
        xs[r] = acts[r]->x_.data();
        xts[r] = acts[r]->xt_.data();
    }
    HWY_DYNAMIC_DISPATCH(Q8MatmulRows)(acts.size(), xs.data(), xts.data(), used, w.data(), k / QK8_0, nw, out, ldo);
}

int64_t q8_0_dispatched_target() { return HWY_DYNAMIC_DISPATCH(DispatchedTarget)(); }

void q8_0_grouped_matvec(const Q8_0Activation& act, const QuantizedMatrix<BlockQ8_0>& w, size_t j0, size_t j1,
                         float* out) {
    const size_t bpr = w.blocks_per_row();
    if (act.x_.size() != w.cols || w.cols % QK8_0 != 0 || j0 > j1 || j1 > w.rows ||
        w.blocks.size() < w.rows * bpr)
        invariant_stop("q8_0_grouped_matvec: activation, weights and rows do not fit");
    if (j0 == j1) return;
    if (bpr == 0) {
        std::fill(out, out + (j1 - j0), 0.0f);
        return;
    }
    const float* x = act.x_.data();
    size_t j = j0;
    while (j < j1) {
        if (j >= w.packed_rows) {
            act.matvec(std::span<float>(out + (j - j0), j1 - j),
                       std::span<const BlockQ8_0>(w.blocks.data() + j * bpr, (j1 - j) * bpr), w.cols);
            return;
        }
        const size_t g = j / kQ8GroupRows, first = g * kQ8GroupRows;
        const size_t end = std::min(j1, w.packed_rows);
        if (j == first && j + kQ8GroupRows <= end) {
            const size_t groups = (end - j) / kQ8GroupRows;
            HWY_DYNAMIC_DISPATCH(Q8GroupRows)(out + (j - j0), x, q8_group_base(w, g), groups, bpr);
            j += groups * kQ8GroupRows;
        } else {
            // A group the range covers in part: all of its rows, the wanted
            // ones kept (each output is computed alone, so they are exact).
            float all[kQ8GroupRows];
            HWY_DYNAMIC_DISPATCH(Q8GroupRows)(all, x, q8_group_base(w, g), 1, bpr);
            const size_t stop = std::min(end, first + kQ8GroupRows);
            for (; j < stop; ++j) out[j - j0] = all[j - first];
        }
    }
}

void matvec_q8_0(std::span<float> out, std::span<const float> x, std::span<const BlockQ8_0> w, size_t k) {
    detail::check_matvec_q8_0(out.size(), x.size(), w.size(), k);
    if (out.empty()) return;
    Q8_0Activation(x).matvec(out, w, k);
}

}  // namespace vemrix
#endif

// SIMD forms of the block kernels, compiled for every target Highway knows and
// chosen at run time.
//
// K-quant dot products (256-bit steps; Q4_K in 512-bit steps on AVX-512):
// the integer products run through the u8 x i8 pair
// multiply-add (x86 maddubs then madd with the sub-block scale; widening
// multiplies and pairwise adds on NEON). Every 32-bit lane holds the sum of
// four consecutive byte products, so a lane never mixes sub-blocks and the
// scale is applied per lane; the block sums are exact, hence equal to the
// scalar form's. Q6_K multiplies the unsigned 6-bit quants and removes the
// offset 32 through the activation's 16-value sums (the same exact integer).
//
// These are the portable forms of the weight kinds' tables (kernel_tables.h);
// the x86 forms of the decode products (four weight rows per step) are
// kquant_rows.h and kquant_rows_avx512_vnni.h.
//
// The Q8_0 row product lives in q8_0_simd.cpp.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/quant_kernels_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/tensor/dequantize.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace quant_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// ---------------------------------------------------------------- K-quants
#undef VEMRIX_KQ_X86_256
#undef VEMRIX_KQ_X86_128
#undef VEMRIX_KQ_NEON
#undef VEMRIX_KQ_SIMD
#undef VEMRIX_KQ_X86_512
#undef VEMRIX_Q4K_BLOCK
#undef VEMRIX_Q4K_BLOCK_MULTI
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
#define VEMRIX_KQ_X86_256 1
#elif HWY_ARCH_X86 && (HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3)
#define VEMRIX_KQ_X86_128 1
#elif HWY_ARCH_ARM_A64 && HWY_TARGET == HWY_NEON
#define VEMRIX_KQ_NEON 1
#endif

#if defined(VEMRIX_KQ_X86_256)
struct KQ {
    static constexpr size_t W = 32;  // bytes per step
    using V = __m256i;
    static HWY_INLINE V load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static HWY_INLINE V low4(V v) { return _mm256_and_si256(v, _mm256_set1_epi8(0x0F)); }
    static HWY_INLINE V high4(V v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }
    static HWY_INLINE V and8(V v, int m) { return _mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(m))); }
    static HWY_INLINE V shl8(V v, int s) { return _mm256_slli_epi16(v, s); }  // callers mask afterwards
    static HWY_INLINE V shr8(V v, int s) { return _mm256_srli_epi16(v, s); }
    static HWY_INLINE V or8(V a, V b) { return _mm256_or_si256(a, b); }
    // Sum of products of unsigned a and signed b, four bytes per 32-bit lane,
    // the byte pairs weighted by the 16-bit lanes of s.
    static HWY_INLINE V dot(V a, V b, V s) { return _mm256_madd_epi16(_mm256_maddubs_epi16(a, b), s); }
    static HWY_INLINE V zero() { return _mm256_setzero_si256(); }
    static HWY_INLINE V set8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    static HWY_INLINE V add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static HWY_INLINE V scale1(int s) { return _mm256_set1_epi16(static_cast<short>(s)); }
    // Step of 32 bytes: bytes 0..15 use s0, 16..31 use s1.
    static HWY_INLINE V scale2(int s0, int s1) {
        return _mm256_set_m128i(_mm_set1_epi16(static_cast<short>(s1)), _mm_set1_epi16(static_cast<short>(s0)));
    }
    static HWY_INLINE int32_t hsum(V v) {
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
        return _mm_cvtsi128_si32(s);
    }
};
#elif defined(VEMRIX_KQ_X86_128)
struct KQ {
    static constexpr size_t W = 16;
    using V = __m128i;
    static HWY_INLINE V load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static HWY_INLINE V low4(V v) { return _mm_and_si128(v, _mm_set1_epi8(0x0F)); }
    static HWY_INLINE V high4(V v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }
    static HWY_INLINE V and8(V v, int m) { return _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(m))); }
    static HWY_INLINE V shl8(V v, int s) { return _mm_slli_epi16(v, s); }
    static HWY_INLINE V shr8(V v, int s) { return _mm_srli_epi16(v, s); }
    static HWY_INLINE V or8(V a, V b) { return _mm_or_si128(a, b); }
    static HWY_INLINE V dot(V a, V b, V s) { return _mm_madd_epi16(_mm_maddubs_epi16(a, b), s); }
    static HWY_INLINE V zero() { return _mm_setzero_si128(); }
    static HWY_INLINE V set8(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
    static HWY_INLINE V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static HWY_INLINE V scale1(int s) { return _mm_set1_epi16(static_cast<short>(s)); }
    static HWY_INLINE int32_t hsum(V s) {
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
        return _mm_cvtsi128_si32(s);
    }
};
#elif defined(VEMRIX_KQ_NEON)
struct KQ {
    static constexpr size_t W = 16;
    using V = int32x4_t;
    using B = uint8x16_t;
    static HWY_INLINE B load(const void* p) { return vld1q_u8(static_cast<const uint8_t*>(p)); }
    static HWY_INLINE B low4(B v) { return vandq_u8(v, vdupq_n_u8(0x0F)); }
    static HWY_INLINE B high4(B v) { return vshrq_n_u8(v, 4); }
    static HWY_INLINE B and8(B v, int m) { return vandq_u8(v, vdupq_n_u8(static_cast<uint8_t>(m))); }
    static HWY_INLINE B shl8(B v, int s) { return vshlq_u8(v, vdupq_n_s8(static_cast<int8_t>(s))); }
    static HWY_INLINE B shr8(B v, int s) { return vshlq_u8(v, vdupq_n_s8(static_cast<int8_t>(-s))); }
    static HWY_INLINE B or8(B a, B b) { return vorrq_u8(a, b); }
    // a holds values below 128, so the signed widening multiply is exact.
    static HWY_INLINE V dot(B a, B b, int16x8_t s) {
        const int8x16_t sa = vreinterpretq_s8_u8(a), sb = vreinterpretq_s8_u8(b);
        const int16x8_t plo = vmull_s8(vget_low_s8(sa), vget_low_s8(sb));
        const int16x8_t phi = vmull_s8(vget_high_s8(sa), vget_high_s8(sb));
        const int16x8_t pairs = vpaddq_s16(plo, phi);
        const int32x4_t mlo = vmull_s16(vget_low_s16(pairs), vget_low_s16(s));
        const int32x4_t mhi = vmull_s16(vget_high_s16(pairs), vget_high_s16(s));
        return vpaddq_s32(mlo, mhi);
    }
    static HWY_INLINE V zero() { return vdupq_n_s32(0); }
    static HWY_INLINE B set8(int v) { return vdupq_n_u8(static_cast<uint8_t>(v)); }
    static HWY_INLINE V add32(V a, V b) { return vaddq_s32(a, b); }
    static HWY_INLINE int16x8_t scale1(int s) { return vdupq_n_s16(static_cast<int16_t>(s)); }
    static HWY_INLINE int32_t hsum(V v) { return vaddvq_s32(v); }
};
#endif

#if defined(VEMRIX_KQ_X86_256) || defined(VEMRIX_KQ_X86_128) || defined(VEMRIX_KQ_NEON)
#define VEMRIX_KQ_SIMD 1

// All eight 6-bit scales and minimums at once (the unpacking rule of
// q4k_scale_min applied to four bytes per 32-bit word).
HWY_INLINE void q4k_unpack(const uint8_t* s, uint8_t* sc, uint8_t* mn) {
    uint32_t w0, w1, w2;
    std::memcpy(&w0, s, 4);
    std::memcpy(&w1, s + 4, 4);
    std::memcpy(&w2, s + 8, 4);
    const uint32_t sc_lo = w0 & 0x3F3F3F3Fu;
    const uint32_t mn_lo = w1 & 0x3F3F3F3Fu;
    const uint32_t sc_hi = (w2 & 0x0F0F0F0Fu) | (((w0 >> 6) & 0x03030303u) << 4);
    const uint32_t mn_hi = ((w2 >> 4) & 0x0F0F0F0Fu) | (((w1 >> 6) & 0x03030303u) << 4);
    std::memcpy(sc, &sc_lo, 4);
    std::memcpy(sc + 4, &sc_hi, 4);
    std::memcpy(mn, &mn_lo, 4);
    std::memcpy(mn + 4, &mn_hi, 4);
}

// f16 to f32 (exact).
HWY_INLINE float half_to_f32(f16 h) {
#if defined(VEMRIX_KQ_X86_256)
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h.bits)));
#else
    return to_f32(h);
#endif
}

// sum over j of m[j] * (bsums[2j] + bsums[2j+1]).
HWY_INLINE int32_t q4k_min_sum(const uint8_t* mn, const int16_t* bsums) {
#if defined(VEMRIX_KQ_X86_256)
    uint64_t m8;
    std::memcpy(&m8, mn, 8);
    const __m128i m16 = _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(m8)));
    const __m256i mm = _mm256_set_m128i(_mm_unpackhi_epi16(m16, m16), _mm_unpacklo_epi16(m16, m16));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bsums));
    return KQ::hsum(_mm256_madd_epi16(b, mm));
#else
    int32_t summ = 0;
    for (size_t j = 0; j < 8; ++j) summ += int32_t{mn[j]} * (bsums[2 * j] + bsums[2 * j + 1]);
    return summ;
#endif
}

// The 16-bit scale vector of sub-block t from the eight unpacked scales.
#if defined(VEMRIX_KQ_X86_256)
HWY_INLINE __m256i q4k_scale_vec(const uint8_t* sc) {
    uint64_t v;
    std::memcpy(&v, sc, 8);
    return _mm256_broadcastsi128_si256(_mm_cvtsi64_si128(static_cast<long long>(v)));
}
HWY_INLINE __m256i q4k_pick(__m256i scv, int t) {
    return _mm256_shuffle_epi8(scv, _mm256_set1_epi16(static_cast<short>(0x8000 | t)));
}
#endif

HWY_INLINE float q4k_block(const BlockQ4_K& x, const BlockQ8_K& y) {
    uint8_t sc[8], mn[8];
    q4k_unpack(x.scales, sc, mn);
    auto acc = KQ::zero();
#if defined(VEMRIX_KQ_X86_256)
    const __m256i scv = q4k_scale_vec(sc);
#endif
    for (size_t c = 0; c < 4; ++c) {
#if defined(VEMRIX_KQ_X86_256)
        const auto s_lo = q4k_pick(scv, static_cast<int>(2 * c));
        const auto s_hi = q4k_pick(scv, static_cast<int>(2 * c + 1));
#else
        const auto s_lo = KQ::scale1(sc[2 * c]);
        const auto s_hi = KQ::scale1(sc[2 * c + 1]);
#endif
        for (size_t off = 0; off < 32; off += KQ::W) {
            const auto q = KQ::load(x.qs + 32 * c + off);
            acc = KQ::add32(acc, KQ::dot(KQ::low4(q), KQ::load(y.qs + 64 * c + off), s_lo));
            acc = KQ::add32(acc, KQ::dot(KQ::high4(q), KQ::load(y.qs + 64 * c + 32 + off), s_hi));
        }
    }
    const int32_t sumi = KQ::hsum(acc);
    const int32_t summ = q4k_min_sum(mn, y.bsums);
    return (half_to_f32(x.d) * y.d) * static_cast<float>(sumi) -
           (half_to_f32(x.dmin) * y.d) * static_cast<float>(summ);
}

// One Q4_K block against R activation blocks: the weight nibbles and scales
// are unpacked once. Each result equals q4k_block(x, y[r]).
template <size_t R>
HWY_INLINE void q4k_block_multi(const BlockQ4_K& x, const BlockQ8_K* const* y, size_t i, float* res) {
    uint8_t sc[8], mn[8];
    q4k_unpack(x.scales, sc, mn);
    KQ::V acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = KQ::zero();
#if defined(VEMRIX_KQ_X86_256)
    const __m256i scv = q4k_scale_vec(sc);
#endif
    for (size_t c = 0; c < 4; ++c) {
#if defined(VEMRIX_KQ_X86_256)
        const auto s_lo = q4k_pick(scv, static_cast<int>(2 * c));
        const auto s_hi = q4k_pick(scv, static_cast<int>(2 * c + 1));
#else
        const auto s_lo = KQ::scale1(sc[2 * c]);
        const auto s_hi = KQ::scale1(sc[2 * c + 1]);
#endif
        for (size_t off = 0; off < 32; off += KQ::W) {
            const auto q = KQ::load(x.qs + 32 * c + off);
            const auto lo = KQ::low4(q), hi = KQ::high4(q);
            for (size_t r = 0; r < R; ++r) {
                const int8_t* yq = y[r][i].qs;
                acc[r] = KQ::add32(acc[r], KQ::dot(lo, KQ::load(yq + 64 * c + off), s_lo));
                acc[r] = KQ::add32(acc[r], KQ::dot(hi, KQ::load(yq + 64 * c + 32 + off), s_hi));
            }
        }
    }
    const float d = half_to_f32(x.d), dmin = half_to_f32(x.dmin);
    for (size_t r = 0; r < R; ++r) {
        const BlockQ8_K& yb = y[r][i];
        const int32_t sumi = KQ::hsum(acc[r]);
        const int32_t summ = q4k_min_sum(mn, yb.bsums);
        res[r] = (d * yb.d) * static_cast<float>(sumi) - (dmin * yb.d) * static_cast<float>(summ);
    }
}

// kBsums: take the activation's 16-value sums for the offset term (blocks
// made by quantize_row_q8_k); otherwise the activation quants are summed here.
template <bool kBsums>
HWY_INLINE float q6k_block(const BlockQ6_K& x, const BlockQ8_K& y) {
    auto acc = KQ::zero();
    auto acc32 = KQ::zero();
    const auto k32 = KQ::set8(32);
    for (size_t h = 0; h < 2; ++h) {
        const uint8_t* ql = x.ql + 64 * h;
        const uint8_t* qh = x.qh + 32 * h;
        const int8_t* sc = x.scales + 8 * h;
        const int8_t* yq = y.qs + 128 * h;
        for (size_t off = 0; off < 32; off += KQ::W) {
            const auto a = KQ::load(ql + off);
            const auto b = KQ::load(ql + 32 + off);
            const auto c = KQ::load(qh + off);
            const auto q0 = KQ::or8(KQ::low4(a), KQ::and8(KQ::shl8(c, 4), 0x30));
            const auto q1 = KQ::or8(KQ::low4(b), KQ::and8(KQ::shl8(c, 2), 0x30));
            const auto q2 = KQ::or8(KQ::high4(a), KQ::and8(c, 0x30));
            const auto q3 = KQ::or8(KQ::high4(b), KQ::and8(KQ::shr8(c, 2), 0x30));
            // Sub-block of value 32k + off + t is 2k + (off + t) / 16.
#if defined(VEMRIX_KQ_X86_256)
            // Both 128-bit lanes hold this half's eight scales as 16-bit
            // values; one byte shuffle per quarter picks scale 2k for the low
            // lane (values 0..15) and 2k + 1 for the high lane (16..31).
            const __m256i sh = _mm256_broadcastsi128_si256(
                _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc))));
            const auto pick = [&](int k) {
                const __m128i lo = _mm_set1_epi16(static_cast<short>((4 * k) | ((4 * k + 1) << 8)));
                const __m128i hi = _mm_set1_epi16(static_cast<short>((4 * k + 2) | ((4 * k + 3) << 8)));
                return _mm256_shuffle_epi8(sh, _mm256_set_m128i(hi, lo));
            };
            const auto s0 = pick(0), s1 = pick(1), s2 = pick(2), s3 = pick(3);
#else
            const size_t o = off / 16;
            const auto s0 = KQ::scale1(sc[0 + o]), s1 = KQ::scale1(sc[2 + o]);
            const auto s2 = KQ::scale1(sc[4 + o]), s3 = KQ::scale1(sc[6 + o]);
#endif
            const auto y0 = KQ::load(yq + off), y1 = KQ::load(yq + 32 + off);
            const auto y2 = KQ::load(yq + 64 + off), y3 = KQ::load(yq + 96 + off);
            acc = KQ::add32(acc, KQ::dot(q0, y0, s0));
            acc = KQ::add32(acc, KQ::dot(q1, y1, s1));
            acc = KQ::add32(acc, KQ::dot(q2, y2, s2));
            acc = KQ::add32(acc, KQ::dot(q3, y3, s3));
            if constexpr (!kBsums) {
                acc32 = KQ::add32(acc32, KQ::dot(k32, y0, s0));
                acc32 = KQ::add32(acc32, KQ::dot(k32, y1, s1));
                acc32 = KQ::add32(acc32, KQ::dot(k32, y2, s2));
                acc32 = KQ::add32(acc32, KQ::dot(k32, y3, s3));
            }
        }
    }
    // sum sc * (q - 32) * y = sum sc * q * y - sum sc * 32 * y.
    int32_t offset;
    if constexpr (kBsums) {
#if defined(VEMRIX_KQ_X86_256)
        // Sixteen scale x group-sum products paired into 32-bit lanes (exact).
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x.scales)));
        const __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
        return (half_to_f32(x.d) * y.d) *
               static_cast<float>(KQ::hsum(_mm256_sub_epi32(acc, _mm256_slli_epi32(_mm256_madd_epi16(sc16, bs), 5))));
#else
        offset = 0;
        for (size_t g = 0; g < 16; ++g) offset += int32_t{x.scales[g]} * y.bsums[g];
        offset *= 32;
#endif
    } else {
        offset = KQ::hsum(acc32);
    }
    const int32_t sumi = KQ::hsum(acc) - offset;
    return (half_to_f32(x.d) * y.d) * static_cast<float>(sumi);
}
#else
#define VEMRIX_KQ_SIMD 0
#endif

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
#define VEMRIX_KQ_X86_512 1
// AVX-512: one 512-bit step per 32-byte chunk of a Q4_K block. The chunk's
// bytes sit in both halves; the low half keeps the low nibbles (sub-block 2c,
// activation values 64c .. 64c+31), the high half the high nibbles (sub-block
// 2c+1, values 64c+32 .. 64c+63), so one contiguous 64-byte activation load
// pairs with it. Same exact integer sums as the 256-bit form.
HWY_INLINE __m512i q4k_nibbles512(const uint8_t* q) {
    const __m512i b = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
    const __m512i shift = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(4), 1);
    return _mm512_and_si512(_mm512_srlv_epi16(b, shift), _mm512_set1_epi8(0x0F));
}
// 16-bit scale lanes: sc[2c] in the low half, sc[2c+1] in the high half.
HWY_INLINE __m512i q4k_scales512(const uint8_t* sc, size_t c) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(sc[2 * c])),
                              _mm256_set1_epi16(sc[2 * c + 1]), 1);
}
HWY_INLINE __m512i q4k_dot512(__m512i q, const int8_t* y, __m512i s) {
    return _mm512_madd_epi16(_mm512_maddubs_epi16(q, _mm512_loadu_si512(y)), s);
}

HWY_INLINE float q4k_block512(const BlockQ4_K& x, const BlockQ8_K& y) {
    uint8_t sc[8], mn[8];
    q4k_unpack(x.scales, sc, mn);
    __m512i acc = _mm512_setzero_si512();
    for (size_t c = 0; c < 4; ++c)
        acc = _mm512_add_epi32(acc, q4k_dot512(q4k_nibbles512(x.qs + 32 * c), y.qs + 64 * c, q4k_scales512(sc, c)));
    const int32_t sumi = _mm512_reduce_add_epi32(acc);
    const int32_t summ = q4k_min_sum(mn, y.bsums);
    return (half_to_f32(x.d) * y.d) * static_cast<float>(sumi) -
           (half_to_f32(x.dmin) * y.d) * static_cast<float>(summ);
}

template <size_t R>
HWY_INLINE void q4k_block_multi512(const BlockQ4_K& x, const BlockQ8_K* const* y, size_t i, float* res) {
    uint8_t sc[8], mn[8];
    q4k_unpack(x.scales, sc, mn);
    __m512i acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (size_t c = 0; c < 4; ++c) {
        const __m512i q = q4k_nibbles512(x.qs + 32 * c);
        const __m512i s = q4k_scales512(sc, c);
        for (size_t r = 0; r < R; ++r) acc[r] = _mm512_add_epi32(acc[r], q4k_dot512(q, y[r][i].qs + 64 * c, s));
    }
    const float d = half_to_f32(x.d), dmin = half_to_f32(x.dmin);
    for (size_t r = 0; r < R; ++r) {
        const BlockQ8_K& yb = y[r][i];
        const int32_t sumi = _mm512_reduce_add_epi32(acc[r]);
        const int32_t summ = q4k_min_sum(mn, yb.bsums);
        res[r] = (d * yb.d) * static_cast<float>(sumi) - (dmin * yb.d) * static_cast<float>(summ);
    }
}
#define VEMRIX_Q4K_BLOCK q4k_block512
#define VEMRIX_Q4K_BLOCK_MULTI q4k_block_multi512
#elif VEMRIX_KQ_SIMD
#define VEMRIX_Q4K_BLOCK q4k_block
#define VEMRIX_Q4K_BLOCK_MULTI q4k_block_multi
#endif

float Q4KDot(size_t n, const BlockQ4_K* x, const BlockQ8_K* y) {
#if VEMRIX_KQ_SIMD
    float acc = 0.0f;
    for (size_t i = 0; i < n / QK_K; ++i) acc = acc + VEMRIX_Q4K_BLOCK(x[i], y[i]);
    return acc;
#else
    return ref::vec_dot_q4_k_q8_k(n, {x, n / QK_K}, {y, n / QK_K});
#endif
}

float Q6KDot(size_t n, const BlockQ6_K* x, const BlockQ8_K* y) {
#if VEMRIX_KQ_SIMD
    float acc = 0.0f;
    for (size_t i = 0; i < n / QK_K; ++i) acc = acc + q6k_block<false>(x[i], y[i]);
    return acc;
#else
    return ref::vec_dot_q6_k_q8_k(n, {x, n / QK_K}, {y, n / QK_K});
#endif
}

// out[j] = dot(weight row j, y) for rows consecutive weight rows.
void Q4KRows(size_t n, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    const size_t bpr = n / QK_K;
#if VEMRIX_KQ_SIMD
    for (size_t j = 0; j < rows; ++j) {
        const BlockQ4_K* x = w + j * bpr;
        float acc = 0.0f;
        for (size_t i = 0; i < bpr; ++i) acc = acc + VEMRIX_Q4K_BLOCK(x[i], y[i]);
        out[j] = acc;
    }
#else
    for (size_t j = 0; j < rows; ++j) out[j] = Q4KDot(n, w + j * bpr, y);
#endif
}
void Q6KRows(size_t n, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    const size_t bpr = n / QK_K;
#if VEMRIX_KQ_SIMD
    for (size_t j = 0; j < rows; ++j) {
        const BlockQ6_K* x = w + j * bpr;
        float acc = 0.0f;
        for (size_t i = 0; i < bpr; ++i) acc = acc + q6k_block<true>(x[i], y[i]);
        out[j] = acc;
    }
#else
    for (size_t j = 0; j < rows; ++j) out[j] = Q6KDot(n, w + j * bpr, y);
#endif
}

// Four activation rows against nw weight rows: out[r * ldo + j].
void Q4KRows4(size_t n, const BlockQ4_K* w, size_t nw, const BlockQ8_K* const* y, float* out, size_t ldo) {
    const size_t bpr = n / QK_K;
#if VEMRIX_KQ_SIMD
    for (size_t j = 0; j < nw; ++j) {
        const BlockQ4_K* x = w + j * bpr;
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (size_t i = 0; i < bpr; ++i) {
            float res[4];
            VEMRIX_Q4K_BLOCK_MULTI<4>(x[i], y, i, res);
            for (size_t r = 0; r < 4; ++r) acc[r] = acc[r] + res[r];
        }
        for (size_t r = 0; r < 4; ++r) out[r * ldo + j] = acc[r];
    }
#else
    for (size_t r = 0; r < 4; ++r)
        for (size_t j = 0; j < nw; ++j) out[r * ldo + j] = Q4KDot(n, w + j * bpr, y[r]);
#endif
}

// -------------------------------------------------------------------- Q8_0
using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;

// Quantizes 256 values to one Q8_K block (the scalar rules, lane-wise:
// rounding half away from zero is trunc(t) plus the sign when |t - trunc(t)|
// >= 0.5, both steps exact).
void QuantQ8K(const float* x, size_t nb, BlockQ8_K* out) {
    const DF df;
    const DI di;
    const size_t n = hn::Lanes(df);
    if (n > 16 || 16 % n != 0) {
        ref::quantize_row_q8_k_into(std::span<const float>(x, nb * QK_K), std::span<BlockQ8_K>(out, nb));
        return;
    }
    const hn::Rebind<int8_t, DI> d8;
    for (size_t b = 0; b < nb; ++b) {
        const float* v = x + b * QK_K;
        BlockQ8_K& blk = out[b];
        auto amax = hn::Zero(df);
        for (size_t i = 0; i < QK_K; i += n) {
            const auto a = hn::Abs(hn::LoadU(df, v + i));
            amax = hn::IfThenElse(hn::Gt(a, amax), a, amax);  // NaN never wins
        }
        const float m = hn::GetLane(hn::MaxOfLanes(df, amax));
        if (m == 0.0f) {
            std::memset(&blk, 0, sizeof(blk));
            continue;
        }
        const float d = m / 127.0f;
        const float iscale = 1.0f / d;
        blk.d = d;
        const auto is = hn::Set(df, iscale);
        const auto half = hn::Set(df, 0.5f), one = hn::Set(df, 1.0f);
        const auto hi = hn::Set(df, 127.0f), lo = hn::Set(df, -128.0f);
        for (size_t g = 0; g < QK_K / 16; ++g) {
            auto gsum = hn::Zero(di);
            for (size_t i = 16 * g; i < 16 * g + 16; i += n) {
                const auto t = hn::Mul(is, hn::LoadU(df, v + i));
                const auto tr = hn::Trunc(t);
                const auto up = hn::Ge(hn::Abs(hn::Sub(t, tr)), half);
                auto r = hn::IfThenElse(up, hn::Add(tr, hn::CopySign(one, t)), tr);
                r = hn::IfThenElse(hn::Ge(r, hi), hi, r);
                r = hn::IfThenElse(hn::Le(r, lo), lo, r);
                r = hn::IfThenZeroElse(hn::IsNaN(t), r);
                const auto q = hn::ConvertTo(di, r);
                gsum = hn::Add(gsum, q);
                hn::StoreU(hn::DemoteTo(d8, q), d8, blk.qs + i);
            }
            blk.bsums[g] = static_cast<int16_t>(hn::GetLane(hn::SumOfLanes(di, gsum)));
        }
    }
}

// One Q6_K block to 256 values, (d * (q - 32)) * scale per value.
void DequantQ6K(const BlockQ6_K& b, float* out) {
#if defined(VEMRIX_KQ_X86_256)
    const __m256 d = _mm256_set1_ps(half_to_f32(b.d));
    const __m256i k32 = _mm256_set1_epi8(32);
    for (size_t h = 0; h < 2; ++h) {
        const uint8_t* ql = b.ql + 64 * h;
        const uint8_t* qh = b.qh + 32 * h;
        const int8_t* sc = b.scales + 8 * h;
        float* o = out + 128 * h;
        const auto a = KQ::load(ql);
        const auto bb = KQ::load(ql + 32);
        const auto c = KQ::load(qh);
        __m256i q[4];
        q[0] = _mm256_sub_epi8(KQ::or8(KQ::low4(a), KQ::and8(KQ::shl8(c, 4), 0x30)), k32);
        q[1] = _mm256_sub_epi8(KQ::or8(KQ::low4(bb), KQ::and8(KQ::shl8(c, 2), 0x30)), k32);
        q[2] = _mm256_sub_epi8(KQ::or8(KQ::high4(a), KQ::and8(c, 0x30)), k32);
        q[3] = _mm256_sub_epi8(KQ::or8(KQ::high4(bb), KQ::and8(KQ::shr8(c, 2), 0x30)), k32);
        for (size_t k = 0; k < 4; ++k) {
            const __m128i lo = _mm256_castsi256_si128(q[k]), hi = _mm256_extracti128_si256(q[k], 1);
            const __m128i parts[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};
            for (size_t p = 0; p < 4; ++p) {
                const __m256 s = _mm256_set1_ps(static_cast<float>(sc[2 * k + p / 2]));
                const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(parts[p]));
                _mm256_storeu_ps(o + 32 * k + 8 * p, _mm256_mul_ps(_mm256_mul_ps(d, v), s));
            }
        }
    }
#else
    ref::dequantize_q6_k(b, std::span<float>(out, QK_K));
#endif
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace quant_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace quant_simd {
HWY_EXPORT(Q4KDot);
HWY_EXPORT(Q6KDot);
HWY_EXPORT(Q4KRows);
HWY_EXPORT(Q6KRows);
HWY_EXPORT(Q4KRows4);
HWY_EXPORT(DequantQ6K);
HWY_EXPORT(QuantQ8K);
HWY_EXPORT(TargetName);
}  // namespace quant_simd
using namespace quant_simd;

float vec_dot_q4_k_q8_k(size_t n, std::span<const BlockQ4_K> x, std::span<const BlockQ8_K> y) {
    if (n < QK_K) return 0.0f;
    detail::check_vec_dot(n, x.size(), y.size());
    return HWY_DYNAMIC_DISPATCH(Q4KDot)(n, x.data(), y.data());
}

float vec_dot_q6_k_q8_k(size_t n, std::span<const BlockQ6_K> x, std::span<const BlockQ8_K> y) {
    if (n < QK_K) return 0.0f;
    detail::check_vec_dot(n, x.size(), y.size());
    return HWY_DYNAMIC_DISPATCH(Q6KDot)(n, x.data(), y.data());
}

namespace portable {
void q4_k_rows(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    HWY_DYNAMIC_DISPATCH(Q4KRows)(bpr * QK_K, w, rows, y, out);
}
void q6_k_rows(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    HWY_DYNAMIC_DISPATCH(Q6KRows)(bpr * QK_K, w, rows, y, out);
}
void q4_k_rows4(size_t bpr, const BlockQ4_K* w, size_t nw, const BlockQ8_K* const* y, float* out,
                size_t ldo) {
    HWY_DYNAMIC_DISPATCH(Q4KRows4)(bpr * QK_K, w, nw, y, out, ldo);
}
}  // namespace portable

void vec_dot_q4_k_rows(size_t n, std::span<const BlockQ4_K> w, size_t rows, std::span<const BlockQ8_K> y,
                       float* out) {
    const size_t bpr = n / QK_K;
    if (rows == 0) return;
    if (bpr == 0) {
        std::fill(out, out + rows, 0.0f);
        return;
    }
    detail::check_vec_dot(n, w.size() >= rows * bpr ? bpr : 0, y.size());
    q4_k_kernels().rows(bpr, w.data(), rows, y.data(), out);
}

void vec_dot_q6_k_rows(size_t n, std::span<const BlockQ6_K> w, size_t rows, std::span<const BlockQ8_K> y,
                       float* out) {
    const size_t bpr = n / QK_K;
    if (rows == 0) return;
    if (bpr == 0) {
        std::fill(out, out + rows, 0.0f);
        return;
    }
    detail::check_vec_dot(n, w.size() >= rows * bpr ? bpr : 0, y.size());
    q6_k_kernels().rows(bpr, w.data(), rows, y.data(), out);
}

void vec_dot_q4_k_rows4(size_t n, std::span<const BlockQ4_K> w, size_t nw,
                        const std::array<std::span<const BlockQ8_K>, 4>& y, float* out, size_t ldo) {
    const size_t bpr = n / QK_K;
    if (nw == 0) return;
    if (bpr == 0) {
        for (size_t r = 0; r < 4; ++r) std::fill(out + r * ldo, out + r * ldo + nw, 0.0f);
        return;
    }
    const BlockQ8_K* ys[4];
    for (size_t r = 0; r < 4; ++r) {
        detail::check_vec_dot(n, w.size() >= nw * bpr ? bpr : 0, y[r].size());
        ys[r] = y[r].data();
    }
    q4_k_kernels().rows4(bpr, w.data(), nw, ys, out, ldo);
}

void quantize_row_q8_k_into(std::span<const float> x, std::span<BlockQ8_K> out) {
    if (x.size() % QK_K != 0) ref::quantize_row_q8_k_into(x, out);  // stops with the length message
    if (out.size() < x.size() / QK_K) invariant_stop("index out of range: Q8_K output too short");
    HWY_DYNAMIC_DISPATCH(QuantQ8K)(x.data(), x.size() / QK_K, out.data());
}

void dequantize_q6_k(const BlockQ6_K& block, std::span<float> out) {
    if (out.size() < QK_K) invariant_stop("index out of range: dequantize_q6_k output shorter than 256");
    HWY_DYNAMIC_DISPATCH(DequantQ6K)(block, out.data());
}

const char* quant_kernels_target() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace vemrix
#endif

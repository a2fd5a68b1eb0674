// Per-target pieces shared by the portable (Highway) K-quant products of
// q4_k_rows.cpp and q6_k_rows.cpp: the integer step traits KQ of each
// instruction set (256-bit and 128-bit x86, NEON) and the exact f16 scale
// conversion. VEMRIX_KQ_SIMD is 1 where KQ exists; elsewhere the products
// take the scalar references.
//
// The integer products run through the u8 x i8 pair multiply-add (x86
// maddubs then madd with the sub-block scale; widening multiplies and
// pairwise adds on NEON). Every 32-bit lane holds the sum of four consecutive
// byte products, so a lane never mixes sub-blocks and the scale is applied
// per lane; the block sums are exact, hence equal to the scalar form's.
//
// Included once per Highway target (after hwy/foreach_target.h); the toggle
// guard below re-enables the body for each target.

#if defined(VEMRIX_KQUANT_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VEMRIX_KQUANT_SIMD_INL_H_
#undef VEMRIX_KQUANT_SIMD_INL_H_
#else
#define VEMRIX_KQUANT_SIMD_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "engine/tensor/dequantize.h"
#include "engine/tensor/quant_blocks.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace quant_simd {
namespace HWY_NAMESPACE {

#undef VEMRIX_KQ_X86_256
#undef VEMRIX_KQ_X86_128
#undef VEMRIX_KQ_NEON
#undef VEMRIX_KQ_SIMD
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
#define VEMRIX_KQ_X86_256 1
#elif HWY_ARCH_X86 && (HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3)
#define VEMRIX_KQ_X86_128 1
#elif HWY_ARCH_ARM_A64 && HWY_TARGET == HWY_NEON
#define VEMRIX_KQ_NEON 1
#endif

// The traits stay one line each.
// clang-format off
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
// clang-format on

#if defined(VEMRIX_KQ_X86_256) || defined(VEMRIX_KQ_X86_128) || defined(VEMRIX_KQ_NEON)
#define VEMRIX_KQ_SIMD 1

// f16 to f32 (exact).
HWY_INLINE float half_to_f32(f16 h) {
#if defined(VEMRIX_KQ_X86_256)
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h.bits)));
#else
    return to_f32(h);
#endif
}
#else
#define VEMRIX_KQ_SIMD 0
#endif

}  // namespace HWY_NAMESPACE
}  // namespace quant_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#endif  // VEMRIX_KQUANT_SIMD_INL_H_

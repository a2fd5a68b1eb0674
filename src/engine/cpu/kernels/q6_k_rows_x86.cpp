// The x86 decode forms of the Q6_K x Q8_K product (one activation row
// against many weight rows, four weight rows per step; kquant_rows.h,
// kquant_rows_avx512_vnni.h): the folded body (kquant_rows_folded-inl.h,
// q6_k_rows_folded-inl.h) at 256 bits (AVX2) and at 512 bits (AVX-512 F and
// BW), and the VNNI form. The portable form is q6_k_rows.cpp, the scalar
// reference q6_k_reference.cpp.
#include <cstddef>

#include "engine/base/error.h"
#include "engine/cpu/kernels/kernel_form.h"
#include "engine/cpu/kernels/kquant_rows.h"
#include "engine/cpu/kernels/kquant_rows_avx512_vnni.h"
#include "engine/cpu/kernels/kquant_rows_parts.h"

namespace vemrix {

#if VEMRIX_KQ_ROWS_X86
// ---------------------------------------------------------------- AVX2
namespace q6k_rows_avx2 {

#define VEMRIX_KQF_TARGET VEMRIX_KQ_ROWS_AVX2_TARGET
#include "engine/cpu/kernels/kquant_rows_avx2-inl.h"
#include "engine/cpu/kernels/kquant_rows_folded-inl.h"
#include "engine/cpu/kernels/q6_k_rows_folded-inl.h"
#undef VEMRIX_KQF_TARGET

}  // namespace q6k_rows_avx2

// ---------------------------------------------------------------- AVX-512
namespace q6k_rows_avx512 {

#define VEMRIX_KQF_TARGET VEMRIX_KQ_ROWS_AVX512_TARGET
#include "engine/cpu/kernels/kquant_rows_avx512-inl.h"
#include "engine/cpu/kernels/kquant_rows_folded-inl.h"
#include "engine/cpu/kernels/q6_k_rows_folded-inl.h"
#undef VEMRIX_KQF_TARGET

}  // namespace q6k_rows_avx512

// ---------------------------------------------------------------- AVX-512 VNNI
namespace q6k_rows_avx512_vnni {
namespace {

#define VEMRIX_KQ_ROWS_TARGET VEMRIX_KQ_ROWS_AVX512_VNNI_TARGET
constexpr size_t kKqRows = kquant_rows::kRows;

// Q6_K: per 128-value half, the 64 bytes of low bits hold values 0..63 of
// the half in their low nibbles and 64..127 in their high nibbles, and the 32
// bytes of high bits (read into both 256-bit halves) give bits 4..5 of value
// 32k + l from bits 2k..2k+1 of byte l. A 128-bit lane of a product then
// covers 16 consecutive values, one sub-block, and one scale per lane.
struct KqRowsAct6 {
    __m512i y[4];   // values 64i .. 64i+63
    __m256i bsums;  // the sixteen 16-value sums
    __m128 yd;
};

VEMRIX_KQ_ROWS_TARGET inline KqRowsAct6 kq_rows_act6(const BlockQ8_K& y) {
    KqRowsAct6 a;
    for (size_t i = 0; i < 4; ++i) a.y[i] = _mm512_loadu_si512(y.qs + 64 * i);
    a.bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
    a.yd = _mm_set1_ps(y.d);
    return a;
}

// The 32-bit lanes of one row's block sum (their total is the block's sumi):
// `vpdpbusd` takes four 6-bit x 8-bit products per lane (at most 4 * 63 * 128
// = 32256 in magnitude, so the low 16 bits hold it), `vpdpwssd` multiplies by
// the sub-block scale, and the offset 32 leaves through the activation's
// 16-value sums: sum sc * (q - 32) * y = sum sc * q * y - 32 * sum sc * bsum.
VEMRIX_KQ_ROWS_TARGET inline __m512i kq_rows_q6k_sums(const BlockQ6_K& b, const KqRowsAct6& a) {
    const __m512i nib = _mm512_set1_epi8(0x0F), top = _mm512_set1_epi8(0x30);
    // Bits 4..5 of values 0..31 and 32..63 of a half: qh << 4 and qh << 2;
    // of values 64..95 and 96..127: qh and qh >> 2.
    const __m512i shl = _mm512_inserti64x4(_mm512_set1_epi16(4), _mm256_set1_epi16(2), 1);
    const __m512i shr = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(2), 1);
    const __m256i sc16 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.scales)));
    const __m512i sc =
        _mm512_cvtepu16_epi32(sc16);  // scale g in the low 16 bits of lane g, zero above
    const __m256i offset = _mm256_slli_epi32(_mm256_madd_epi16(sc16, a.bsums), 5);
    __m512i acc = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_zextsi256_si512(offset));
    const __m512i z = _mm512_setzero_si512();
    for (int h = 0; h < 2; ++h) {
        const __m512i ql = _mm512_loadu_si512(b.ql + 64 * h);
        const __m512i qh = _mm512_broadcast_i64x4(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qh + 32 * h)));
        const __m512i hi_lo = _mm512_and_si512(_mm512_sllv_epi16(qh, shl), top);
        const __m512i hi_hi = _mm512_and_si512(_mm512_srlv_epi16(qh, shr), top);
        // (x & 0x0F) | high bits, one ternary-logic step each.
        const __m512i q0 = _mm512_ternarylogic_epi32(ql, nib, hi_lo, 0xEA);
        const __m512i q1 = _mm512_ternarylogic_epi32(_mm512_srli_epi16(ql, 4), nib, hi_hi, 0xEA);
        const __m512i p0 = _mm512_dpbusd_epi32(z, q0, a.y[2 * h]);
        const __m512i p1 = _mm512_dpbusd_epi32(z, q1, a.y[2 * h + 1]);
        const int g0 = 8 * h, g1 = 8 * h + 4;  // first sub-block of each product
        const __m512i pick0 =
            _mm512_set_epi32(g0 + 3, g0 + 3, g0 + 3, g0 + 3, g0 + 2, g0 + 2, g0 + 2, g0 + 2, g0 + 1,
                             g0 + 1, g0 + 1, g0 + 1, g0, g0, g0, g0);
        const __m512i pick1 =
            _mm512_set_epi32(g1 + 3, g1 + 3, g1 + 3, g1 + 3, g1 + 2, g1 + 2, g1 + 2, g1 + 2, g1 + 1,
                             g1 + 1, g1 + 1, g1 + 1, g1, g1, g1, g1);
        acc = _mm512_dpwssd_epi32(acc, p0, _mm512_permutexvar_epi32(pick0, sc));
        acc = _mm512_dpwssd_epi32(acc, p1, _mm512_permutexvar_epi32(pick1, sc));
    }
    return acc;
}

// Rows x[0..3] against one activation block: the four block sums in one
// transposed reduction, then the scalar form's f32 step, acc + (d * yd) * sumi.
VEMRIX_KQ_ROWS_TARGET inline __m128 kq_rows_q6k_block4(const BlockQ6_K* const* x,
                                                       const KqRowsAct6& a, __m128 acc) {
    __m512i s[kKqRows];
    for (size_t r = 0; r < kKqRows; ++r) s[r] = kq_rows_q6k_sums(*x[r], a);
    const __m512i s01 =
        _mm512_add_epi32(_mm512_unpacklo_epi32(s[0], s[1]), _mm512_unpackhi_epi32(s[0], s[1]));
    const __m512i s23 =
        _mm512_add_epi32(_mm512_unpacklo_epi32(s[2], s[3]), _mm512_unpackhi_epi32(s[2], s[3]));
    const __m512i t =
        _mm512_add_epi32(_mm512_unpacklo_epi64(s01, s23), _mm512_unpackhi_epi64(s01, s23));
    const __m256i u = _mm256_add_epi32(_mm512_castsi512_si256(t), _mm512_extracti64x4_epi64(t, 1));
    const __m128i sumi = _mm_add_epi32(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1));
    const __m128 d = kquant_rows::q6k_d(x);
    return _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(sumi)));
}

struct KqRowsQ6K {
    using Block = BlockQ6_K;
    static VEMRIX_KQ_ROWS_TARGET inline __m128 step(const BlockQ6_K* const* x, const BlockQ8_K& y,
                                                    __m128 acc) {
        return kq_rows_q6k_block4(x, kq_rows_act6(y), acc);
    }
};

VEMRIX_KQ_ROWS_DEFINE_DRIVER(kq_rows_run, VEMRIX_KQ_ROWS_TARGET)
#undef VEMRIX_KQ_ROWS_TARGET

}  // namespace
}  // namespace q6k_rows_avx512_vnni
#endif

void q6_k_rows_avx2(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    kquant_rows::run_checked(KernelForm::kAvx2, bpr, rows, out, [&] {
#if VEMRIX_KQ_ROWS_X86
        q6k_rows_avx2::kqf_run<q6k_rows_avx2::KqfQ6K>(bpr, w, rows, y, out);
#else
        (void)w, (void)y;
#endif
    });
}

void q6_k_rows_avx512(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    kquant_rows::run_checked(KernelForm::kAvx512, bpr, rows, out, [&] {
#if VEMRIX_KQ_ROWS_X86
        q6k_rows_avx512::kqf_run<q6k_rows_avx512::KqfQ6K>(bpr, w, rows, y, out);
#else
        (void)w, (void)y;
#endif
    });
}

void q6_k_rows_avx512_vnni(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y,
                           float* out) {
    kquant_rows::run_checked(KernelForm::kAvx512Vnni, bpr, rows, out, [&] {
#if VEMRIX_KQ_ROWS_X86
        q6k_rows_avx512_vnni::kq_rows_run<q6k_rows_avx512_vnni::KqRowsQ6K>(bpr, w, rows, y, out);
#else
        (void)w, (void)y;
#endif
    });
}
}  // namespace vemrix

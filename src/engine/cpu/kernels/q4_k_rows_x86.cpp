// The x86 decode forms of the Q4_K x Q8_K product (one activation row
// against many weight rows, four weight rows per step; kquant_rows.h,
// kquant_rows_avx512_vnni.h): the folded body (kquant_rows_folded-inl.h,
// q4_k_rows_folded-inl.h) at 256 bits (AVX2) and at 512 bits (AVX-512 F and
// BW), and the VNNI form. The portable form is q4_k_rows.cpp, the scalar
// reference q4_k_reference.cpp.
#include <cstddef>

#include "engine/base/error.h"
#include "engine/cpu/kernels/kernel_form.h"
#include "engine/cpu/kernels/kquant_rows.h"
#include "engine/cpu/kernels/kquant_rows_avx512_vnni.h"
#include "engine/cpu/kernels/kquant_rows_parts.h"

namespace vemrix {

#if VEMRIX_KQ_ROWS_X86
// ---------------------------------------------------------------- AVX2
namespace q4k_rows_avx2 {

#define VEMRIX_KQF_TARGET VEMRIX_KQ_ROWS_AVX2_TARGET
#include "engine/cpu/kernels/kquant_rows_avx2-inl.h"
#include "engine/cpu/kernels/kquant_rows_folded-inl.h"
#include "engine/cpu/kernels/q4_k_rows_folded-inl.h"
#undef VEMRIX_KQF_TARGET

}  // namespace q4k_rows_avx2

// ---------------------------------------------------------------- AVX-512
namespace q4k_rows_avx512 {

#define VEMRIX_KQF_TARGET VEMRIX_KQ_ROWS_AVX512_TARGET
#include "engine/cpu/kernels/kquant_rows_avx512-inl.h"
#include "engine/cpu/kernels/kquant_rows_folded-inl.h"
#include "engine/cpu/kernels/q4_k_rows_folded-inl.h"
#undef VEMRIX_KQF_TARGET

}  // namespace q4k_rows_avx512

// ---------------------------------------------------------------- AVX-512 VNNI
namespace q4k_rows_avx512_vnni {
namespace {

#define VEMRIX_KQ_ROWS_TARGET VEMRIX_KQ_ROWS_AVX512_VNNI_TARGET
constexpr size_t kKqRows = kquant_rows::kRows;

// The activation block regrouped for the nibble layout of the weights: the
// 64-byte weight load p (bytes 64p .. 64p+63 of qs) holds chunks 2p and 2p+1;
// its low nibbles meet activation values 128p + 0..31 and 128p + 64..95, its
// high nibbles 128p + 32..63 and 128p + 96..127.
struct KqRowsAct {
    __m512i lo[2], hi[2];
    __m512i bsums_lo, bsums_hi;  // 16-value sums 0..7 (8..15) in every 128-bit lane
    __m128 yd;
};

VEMRIX_KQ_ROWS_TARGET inline KqRowsAct kq_rows_act(const BlockQ8_K& y) {
    KqRowsAct a;
    for (size_t p = 0; p < 2; ++p) {
        const __m512i v0 = _mm512_loadu_si512(y.qs + 128 * p);
        const __m512i v1 = _mm512_loadu_si512(y.qs + 128 * p + 64);
        a.lo[p] = _mm512_shuffle_i64x2(v0, v1, 0x44);  // v0 blocks 0,1 then v1 blocks 0,1
        a.hi[p] = _mm512_shuffle_i64x2(v0, v1, 0xEE);  // v0 blocks 2,3 then v1 blocks 2,3
    }
    a.bsums_lo = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y.bsums)));
    a.bsums_hi =
        _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y.bsums + 8)));
    a.yd = _mm_set1_ps(y.d);
    return a;
}

// The first sixteen bytes of the four rows' blocks (d and dmin in word 0, the
// packed scales in words 1..3), one row per 128-bit lane, unpacked together
// by the rule of q4k_scale_min: bytes 0..7 of lane r are row r's scales,
// bytes 8..15 its minimums (kquant_rows::q4k_scales_mins on all four lanes).
VEMRIX_KQ_ROWS_TARGET inline __m512i kq_rows_scales4(__m512i heads) {
    const __m512i x =
        _mm512_shuffle_epi32(heads, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(3, 2, 3, 1)));
    const __m512i z =
        _mm512_shuffle_epi32(heads, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(2, 2, 1, 1)));
    const __m512i xs = _mm512_srlv_epi32(x, _mm512_set4_epi32(4, 0, 0, 0));
    const __m512i low =
        _mm512_and_si512(xs, _mm512_set4_epi32(0x0F0F0F0F, 0x3F3F3F3F, 0x0F0F0F0F, 0x3F3F3F3F));
    // low | ((z >> 2) & mask) in one ternary-logic step.
    return _mm512_ternarylogic_epi32(low, _mm512_srli_epi32(z, 2),
                                     _mm512_set4_epi32(0x30303030, 0, 0x30303030, 0), 0xF8);
}

// Lanes 0..3: the 32-bit lanes 0, 4, 8 and 12 of v.
VEMRIX_KQ_ROWS_TARGET inline __m128i kq_rows_lane_firsts(__m512i v) {
    return _mm512_castsi512_si128(_mm512_permutexvar_epi32(
        _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 8, 4, 0), v));
}

// Rows x[0..3] (pointers to block i of each row) against one activation block:
// per row the integer sums, then the f32 step into acc.
VEMRIX_KQ_ROWS_TARGET inline __m128 kq_rows_block4(const BlockQ4_K* const* x, const KqRowsAct& a,
                                                   __m128 acc) {
    const __m512i nib = _mm512_set1_epi8(0x0F);
    const __m512i pick0 = _mm512_set_epi32(2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i pick1 = _mm512_set_epi32(3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i pick2 = _mm512_set_epi32(6, 6, 6, 6, 6, 6, 6, 6, 4, 4, 4, 4, 4, 4, 4, 4);
    const __m512i pick3 = _mm512_set_epi32(7, 7, 7, 7, 7, 7, 7, 7, 5, 5, 5, 5, 5, 5, 5, 5);
    __m512i heads = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x[0])));
    heads = _mm512_inserti32x4(heads, _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[1])), 1);
    heads = _mm512_inserti32x4(heads, _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[2])), 2);
    heads = _mm512_inserti32x4(heads, _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[3])), 3);
    const __m512i sc = kq_rows_scales4(heads);
    // Minimum term of row r in lane r: m_j as both 16-bit halves of 32-bit
    // lane j against the sums bsums[2j], bsums[2j+1] (exact in 32 bits), then
    // each lane's four partial sums added.
    const __m512i m_lo =
        _mm512_shuffle_epi8(sc, _mm512_set4_epi32(0x800B800B, 0x800A800A, 0x80098009, 0x80088008));
    const __m512i m_hi =
        _mm512_shuffle_epi8(sc, _mm512_set4_epi32(0x800F800F, 0x800E800E, 0x800D800D, 0x800C800C));
    __m512i mins =
        _mm512_add_epi32(_mm512_madd_epi16(m_lo, a.bsums_lo), _mm512_madd_epi16(m_hi, a.bsums_hi));
    mins = _mm512_add_epi32(mins, _mm512_shuffle_epi32(mins, static_cast<_MM_PERM_ENUM>(0x4E)));
    mins = _mm512_add_epi32(mins, _mm512_shuffle_epi32(mins, static_cast<_MM_PERM_ENUM>(0xB1)));
    const __m128i summ = kq_rows_lane_firsts(mins);
    __m512i sums[kKqRows];
    for (size_t r = 0; r < kKqRows; ++r) {
        // The row's eight scales as 32-bit lanes 0..7.
        __m128i row_sc;
        switch (r) {
            case 0:
                row_sc = _mm512_castsi512_si128(sc);
                break;
            case 1:
                row_sc = _mm512_extracti32x4_epi32(sc, 1);
                break;
            case 2:
                row_sc = _mm512_extracti32x4_epi32(sc, 2);
                break;
            default:
                row_sc = _mm512_extracti32x4_epi32(sc, 3);
                break;
        }
        const __m512i sm = _mm512_cvtepu8_epi32(row_sc);
        __m512i w0 = _mm512_loadu_si512(x[r]->qs);
        __m512i w1 = _mm512_loadu_si512(x[r]->qs + 64);
        // One load each (a 64-byte load here mostly crosses a cache line).
        __asm__("" : "+v"(w0), "+v"(w1));
        const __m512i z = _mm512_setzero_si512();
        // Lanes 0..7 and 8..15 of each product belong to one sub-block each.
        const __m512i p0 = _mm512_dpbusd_epi32(z, _mm512_and_si512(w0, nib), a.lo[0]);  // 0 | 2
        const __m512i p1 = _mm512_dpbusd_epi32(z, _mm512_and_si512(_mm512_srli_epi16(w0, 4), nib),
                                               a.hi[0]);                                // 1 | 3
        const __m512i p2 = _mm512_dpbusd_epi32(z, _mm512_and_si512(w1, nib), a.lo[1]);  // 4 | 6
        const __m512i p3 = _mm512_dpbusd_epi32(z, _mm512_and_si512(_mm512_srli_epi16(w1, 4), nib),
                                               a.hi[1]);  // 5 | 7
        __m512i acc_i = _mm512_dpwssd_epi32(z, p0, _mm512_permutexvar_epi32(pick0, sm));
        acc_i = _mm512_dpwssd_epi32(acc_i, p1, _mm512_permutexvar_epi32(pick1, sm));
        acc_i = _mm512_dpwssd_epi32(acc_i, p2, _mm512_permutexvar_epi32(pick2, sm));
        sums[r] = _mm512_dpwssd_epi32(acc_i, p3, _mm512_permutexvar_epi32(pick3, sm));
    }
    // Transposed reduction: t lane (128-bit lane k, element e) = the sum of
    // lane k of row e's vector; the four lanes added give sumi.
    const __m512i s01 = _mm512_add_epi32(_mm512_unpacklo_epi32(sums[0], sums[1]),
                                         _mm512_unpackhi_epi32(sums[0], sums[1]));
    const __m512i s23 = _mm512_add_epi32(_mm512_unpacklo_epi32(sums[2], sums[3]),
                                         _mm512_unpackhi_epi32(sums[2], sums[3]));
    const __m512i t =
        _mm512_add_epi32(_mm512_unpacklo_epi64(s01, s23), _mm512_unpackhi_epi64(s01, s23));
    const __m256i t2 = _mm256_add_epi32(_mm512_castsi512_si256(t), _mm512_extracti64x4_epi64(t, 1));
    const __m128i sumi = _mm_add_epi32(_mm256_castsi256_si128(t2), _mm256_extracti128_si256(t2, 1));
    // d and dmin of the four rows (word 0 of each lane): halves d0 .. d3 dmin0 .. dmin3.
    const __m128i dd =
        _mm_shuffle_epi8(kq_rows_lane_firsts(heads),
                         _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
    const __m256 df = _mm256_cvtph_ps(dd);
    const __m128 d = _mm256_castps256_ps128(df), dmin = _mm256_extractf128_ps(df, 1);
    const __m128 t1 = _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(sumi));
    const __m128 tm = _mm_mul_ps(_mm_mul_ps(dmin, a.yd), _mm_cvtepi32_ps(summ));
    return _mm_add_ps(acc, _mm_sub_ps(t1, tm));
}

struct KqRowsQ4K {
    using Block = BlockQ4_K;
    static VEMRIX_KQ_ROWS_TARGET inline __m128 step(const BlockQ4_K* const* x, const BlockQ8_K& y,
                                                    __m128 acc) {
        return kq_rows_block4(x, kq_rows_act(y), acc);
    }
};

VEMRIX_KQ_ROWS_DEFINE_DRIVER(kq_rows_run, VEMRIX_KQ_ROWS_TARGET)
#undef VEMRIX_KQ_ROWS_TARGET

}  // namespace
}  // namespace q4k_rows_avx512_vnni
#endif

void q4_k_rows_avx2(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    kquant_rows::run_checked(KernelForm::kAvx2, bpr, rows, out, [&] {
#if VEMRIX_KQ_ROWS_X86
        q4k_rows_avx2::kqf_run<q4k_rows_avx2::KqfQ4K>(bpr, w, rows, y, out);
#else
        (void)w, (void)y;
#endif
    });
}

void q4_k_rows_avx512(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    kquant_rows::run_checked(KernelForm::kAvx512, bpr, rows, out, [&] {
#if VEMRIX_KQ_ROWS_X86
        q4k_rows_avx512::kqf_run<q4k_rows_avx512::KqfQ4K>(bpr, w, rows, y, out);
#else
        (void)w, (void)y;
#endif
    });
}

void q4_k_rows_avx512_vnni(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y,
                           float* out) {
    kquant_rows::run_checked(KernelForm::kAvx512Vnni, bpr, rows, out, [&] {
#if VEMRIX_KQ_ROWS_X86
        q4k_rows_avx512_vnni::kq_rows_run<q4k_rows_avx512_vnni::KqRowsQ4K>(bpr, w, rows, y, out);
#else
        (void)w, (void)y;
#endif
    });
}
}  // namespace vemrix

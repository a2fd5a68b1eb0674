#include "engine/cpu/kernels/kquant_rows_avx512_vnni.h"
#include <cstddef>

#include "engine/base/error.h"
#include "engine/cpu/kernels/kernel_form.h"
#include "engine/cpu/kernels/kquant_rows_parts.h"

#if VEMRIX_KQ_ROWS_X86
#define VEMRIX_KQ_ROWS_TARGET \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#endif

namespace vemrix {

namespace {

#if VEMRIX_KQ_ROWS_X86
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
    a.bsums_hi = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y.bsums + 8)));
    a.yd = _mm_set1_ps(y.d);
    return a;
}

// The first sixteen bytes of the four rows' blocks (d and dmin in word 0, the
// packed scales in words 1..3), one row per 128-bit lane, unpacked together
// by the rule of q4k_scale_min: bytes 0..7 of lane r are row r's scales,
// bytes 8..15 its minimums (kquant_rows::q4k_scales_mins on all four lanes).
VEMRIX_KQ_ROWS_TARGET inline __m512i kq_rows_scales4(__m512i heads) {
    const __m512i x = _mm512_shuffle_epi32(heads, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(3, 2, 3, 1)));
    const __m512i z = _mm512_shuffle_epi32(heads, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(2, 2, 1, 1)));
    const __m512i xs = _mm512_srlv_epi32(x, _mm512_set4_epi32(4, 0, 0, 0));
    const __m512i low = _mm512_and_si512(xs, _mm512_set4_epi32(0x0F0F0F0F, 0x3F3F3F3F, 0x0F0F0F0F, 0x3F3F3F3F));
    // low | ((z >> 2) & mask) in one ternary-logic step.
    return _mm512_ternarylogic_epi32(low, _mm512_srli_epi32(z, 2), _mm512_set4_epi32(0x30303030, 0, 0x30303030, 0),
                                     0xF8);
}

// Lanes 0..3: the 32-bit lanes 0, 4, 8 and 12 of v.
VEMRIX_KQ_ROWS_TARGET inline __m128i kq_rows_lane_firsts(__m512i v) {
    return _mm512_castsi512_si128(
        _mm512_permutexvar_epi32(_mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 8, 4, 0), v));
}

// Rows x[0..3] (pointers to block i of each row) against one activation block:
// per row the integer sums, then the f32 step into acc.
VEMRIX_KQ_ROWS_TARGET inline __m128 kq_rows_block4(const BlockQ4_K* const* x, const KqRowsAct& a, __m128 acc) {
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
    const __m512i m_lo = _mm512_shuffle_epi8(sc, _mm512_set4_epi32(0x800B800B, 0x800A800A, 0x80098009, 0x80088008));
    const __m512i m_hi = _mm512_shuffle_epi8(sc, _mm512_set4_epi32(0x800F800F, 0x800E800E, 0x800D800D, 0x800C800C));
    __m512i mins = _mm512_add_epi32(_mm512_madd_epi16(m_lo, a.bsums_lo), _mm512_madd_epi16(m_hi, a.bsums_hi));
    mins = _mm512_add_epi32(mins, _mm512_shuffle_epi32(mins, static_cast<_MM_PERM_ENUM>(0x4E)));
    mins = _mm512_add_epi32(mins, _mm512_shuffle_epi32(mins, static_cast<_MM_PERM_ENUM>(0xB1)));
    const __m128i summ = kq_rows_lane_firsts(mins);
    __m512i sums[kKqRows];
    for (size_t r = 0; r < kKqRows; ++r) {
        // The row's eight scales as 32-bit lanes 0..7.
        __m128i row_sc;
        switch (r) {
            case 0: row_sc = _mm512_castsi512_si128(sc); break;
            case 1: row_sc = _mm512_extracti32x4_epi32(sc, 1); break;
            case 2: row_sc = _mm512_extracti32x4_epi32(sc, 2); break;
            default: row_sc = _mm512_extracti32x4_epi32(sc, 3); break;
        }
        const __m512i sm = _mm512_cvtepu8_epi32(row_sc);
        __m512i w0 = _mm512_loadu_si512(x[r]->qs);
        __m512i w1 = _mm512_loadu_si512(x[r]->qs + 64);
        // One load each (a 64-byte load here mostly crosses a cache line).
        __asm__("" : "+v"(w0), "+v"(w1));
        const __m512i z = _mm512_setzero_si512();
        // Lanes 0..7 and 8..15 of each product belong to one sub-block each.
        const __m512i p0 = _mm512_dpbusd_epi32(z, _mm512_and_si512(w0, nib), a.lo[0]);                         // 0 | 2
        const __m512i p1 = _mm512_dpbusd_epi32(z, _mm512_and_si512(_mm512_srli_epi16(w0, 4), nib), a.hi[0]);  // 1 | 3
        const __m512i p2 = _mm512_dpbusd_epi32(z, _mm512_and_si512(w1, nib), a.lo[1]);                         // 4 | 6
        const __m512i p3 = _mm512_dpbusd_epi32(z, _mm512_and_si512(_mm512_srli_epi16(w1, 4), nib), a.hi[1]);  // 5 | 7
        __m512i acc_i = _mm512_dpwssd_epi32(z, p0, _mm512_permutexvar_epi32(pick0, sm));
        acc_i = _mm512_dpwssd_epi32(acc_i, p1, _mm512_permutexvar_epi32(pick1, sm));
        acc_i = _mm512_dpwssd_epi32(acc_i, p2, _mm512_permutexvar_epi32(pick2, sm));
        sums[r] = _mm512_dpwssd_epi32(acc_i, p3, _mm512_permutexvar_epi32(pick3, sm));
    }
    // Transposed reduction: t lane (128-bit lane k, element e) = the sum of
    // lane k of row e's vector; the four lanes added give sumi.
    const __m512i s01 = _mm512_add_epi32(_mm512_unpacklo_epi32(sums[0], sums[1]), _mm512_unpackhi_epi32(sums[0], sums[1]));
    const __m512i s23 = _mm512_add_epi32(_mm512_unpacklo_epi32(sums[2], sums[3]), _mm512_unpackhi_epi32(sums[2], sums[3]));
    const __m512i t = _mm512_add_epi32(_mm512_unpacklo_epi64(s01, s23), _mm512_unpackhi_epi64(s01, s23));
    const __m256i t2 = _mm256_add_epi32(_mm512_castsi512_si256(t), _mm512_extracti64x4_epi64(t, 1));
    const __m128i sumi = _mm_add_epi32(_mm256_castsi256_si128(t2), _mm256_extracti128_si256(t2, 1));
    // d and dmin of the four rows (word 0 of each lane): halves d0 .. d3 dmin0 .. dmin3.
    const __m128i dd = _mm_shuffle_epi8(kq_rows_lane_firsts(heads),
                                        _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
    const __m256 df = _mm256_cvtph_ps(dd);
    const __m128 d = _mm256_castps256_ps128(df), dmin = _mm256_extractf128_ps(df, 1);
    const __m128 t1 = _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(sumi));
    const __m128 tm = _mm_mul_ps(_mm_mul_ps(dmin, a.yd), _mm_cvtepi32_ps(summ));
    return _mm_add_ps(acc, _mm_sub_ps(t1, tm));
}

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
    const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.scales)));
    const __m512i sc = _mm512_cvtepu16_epi32(sc16);  // scale g in the low 16 bits of lane g, zero above
    const __m256i offset = _mm256_slli_epi32(_mm256_madd_epi16(sc16, a.bsums), 5);
    __m512i acc = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_zextsi256_si512(offset));
    const __m512i z = _mm512_setzero_si512();
    for (int h = 0; h < 2; ++h) {
        const __m512i ql = _mm512_loadu_si512(b.ql + 64 * h);
        const __m512i qh =
            _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qh + 32 * h)));
        const __m512i hi_lo = _mm512_and_si512(_mm512_sllv_epi16(qh, shl), top);
        const __m512i hi_hi = _mm512_and_si512(_mm512_srlv_epi16(qh, shr), top);
        // (x & 0x0F) | high bits, one ternary-logic step each.
        const __m512i q0 = _mm512_ternarylogic_epi32(ql, nib, hi_lo, 0xEA);
        const __m512i q1 = _mm512_ternarylogic_epi32(_mm512_srli_epi16(ql, 4), nib, hi_hi, 0xEA);
        const __m512i p0 = _mm512_dpbusd_epi32(z, q0, a.y[2 * h]);
        const __m512i p1 = _mm512_dpbusd_epi32(z, q1, a.y[2 * h + 1]);
        const int g0 = 8 * h, g1 = 8 * h + 4;  // first sub-block of each product
        const __m512i pick0 = _mm512_set_epi32(g0 + 3, g0 + 3, g0 + 3, g0 + 3, g0 + 2, g0 + 2, g0 + 2, g0 + 2,
                                               g0 + 1, g0 + 1, g0 + 1, g0 + 1, g0, g0, g0, g0);
        const __m512i pick1 = _mm512_set_epi32(g1 + 3, g1 + 3, g1 + 3, g1 + 3, g1 + 2, g1 + 2, g1 + 2, g1 + 2,
                                               g1 + 1, g1 + 1, g1 + 1, g1 + 1, g1, g1, g1, g1);
        acc = _mm512_dpwssd_epi32(acc, p0, _mm512_permutexvar_epi32(pick0, sc));
        acc = _mm512_dpwssd_epi32(acc, p1, _mm512_permutexvar_epi32(pick1, sc));
    }
    return acc;
}

// Rows x[0..3] against one activation block: the four block sums in one
// transposed reduction, then the scalar form's f32 step, acc + (d * yd) * sumi.
VEMRIX_KQ_ROWS_TARGET inline __m128 kq_rows_q6k_block4(const BlockQ6_K* const* x, const KqRowsAct6& a,
                                                        __m128 acc) {
    __m512i s[kKqRows];
    for (size_t r = 0; r < kKqRows; ++r) s[r] = kq_rows_q6k_sums(*x[r], a);
    const __m512i s01 = _mm512_add_epi32(_mm512_unpacklo_epi32(s[0], s[1]), _mm512_unpackhi_epi32(s[0], s[1]));
    const __m512i s23 = _mm512_add_epi32(_mm512_unpacklo_epi32(s[2], s[3]), _mm512_unpackhi_epi32(s[2], s[3]));
    const __m512i t = _mm512_add_epi32(_mm512_unpacklo_epi64(s01, s23), _mm512_unpackhi_epi64(s01, s23));
    const __m256i u = _mm256_add_epi32(_mm512_castsi512_si256(t), _mm512_extracti64x4_epi64(t, 1));
    const __m128i sumi = _mm_add_epi32(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1));
    const __m128 d = kquant_rows::q6k_d(x);
    return _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(sumi)));
}

struct KqRowsQ4K {
    using Block = BlockQ4_K;
    static VEMRIX_KQ_ROWS_TARGET inline __m128 step(const BlockQ4_K* const* x, const BlockQ8_K& y, __m128 acc) {
        return kq_rows_block4(x, kq_rows_act(y), acc);
    }
};
struct KqRowsQ6K {
    using Block = BlockQ6_K;
    static VEMRIX_KQ_ROWS_TARGET inline __m128 step(const BlockQ6_K* const* x, const BlockQ8_K& y, __m128 acc) {
        return kq_rows_q6k_block4(x, kq_rows_act6(y), acc);
    }
};

VEMRIX_KQ_ROWS_DEFINE_DRIVER(kq_rows_run, VEMRIX_KQ_ROWS_TARGET)
#endif

}  // namespace

void q4_k_rows_avx512_vnni(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    kquant_rows::run_checked(KernelForm::kAvx512Vnni, bpr, rows, out, [&] {
#if VEMRIX_KQ_ROWS_X86
        kq_rows_run<KqRowsQ4K>(bpr, w, rows, y, out);
#else
        (void)w, (void)y;
#endif
    });
}

void q6_k_rows_avx512_vnni(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    kquant_rows::run_checked(KernelForm::kAvx512Vnni, bpr, rows, out, [&] {
#if VEMRIX_KQ_ROWS_X86
        kq_rows_run<KqRowsQ6K>(bpr, w, rows, y, out);
#else
        (void)w, (void)y;
#endif
    });
}

}  // namespace vemrix

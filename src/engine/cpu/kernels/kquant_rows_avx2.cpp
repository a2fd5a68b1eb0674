#include "engine/cpu/kernels/kquant_rows_avx2.h"
#include "engine/base/cpu_features.h"

#include <atomic>
#include <cstddef>

#include "engine/base/error.h"
#include "engine/cpu/kernels/kquant_rows_parts.h"

#if VEMRIX_KQ_ROWS_X86
#define VEMRIX_KQ_ROWS2_TARGET VEMRIX_KQ_ROWS_AVX2_TARGET
#endif

namespace vemrix {

namespace {

std::atomic<bool> kq_rows2_allowed{true};

#if VEMRIX_KQ_ROWS_X86
constexpr size_t kKqRows2 = kquant_rows::kRows;

// Lane e of the result is the total of the eight lanes of v[e].
VEMRIX_KQ_ROWS2_TARGET inline __m256i kq_rows2_reduce8(const __m256i* v) {
    const __m256i a01 = _mm256_add_epi32(_mm256_unpacklo_epi32(v[0], v[1]), _mm256_unpackhi_epi32(v[0], v[1]));
    const __m256i a23 = _mm256_add_epi32(_mm256_unpacklo_epi32(v[2], v[3]), _mm256_unpackhi_epi32(v[2], v[3]));
    const __m256i a45 = _mm256_add_epi32(_mm256_unpacklo_epi32(v[4], v[5]), _mm256_unpackhi_epi32(v[4], v[5]));
    const __m256i a67 = _mm256_add_epi32(_mm256_unpacklo_epi32(v[6], v[7]), _mm256_unpackhi_epi32(v[6], v[7]));
    // Per 128-bit half: partial totals of v0..v3 (b0) and v4..v7 (b1).
    const __m256i b0 = _mm256_add_epi32(_mm256_unpacklo_epi64(a01, a23), _mm256_unpackhi_epi64(a01, a23));
    const __m256i b1 = _mm256_add_epi32(_mm256_unpacklo_epi64(a45, a67), _mm256_unpackhi_epi64(a45, a67));
    return _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x20), _mm256_permute2x128_si256(b0, b1, 0x31));
}

// Lane e of the result is the total of the eight lanes of v[e], e < 4.
VEMRIX_KQ_ROWS2_TARGET inline __m128i kq_rows2_reduce4(const __m256i* v) {
    const __m256i a01 = _mm256_add_epi32(_mm256_unpacklo_epi32(v[0], v[1]), _mm256_unpackhi_epi32(v[0], v[1]));
    const __m256i a23 = _mm256_add_epi32(_mm256_unpacklo_epi32(v[2], v[3]), _mm256_unpackhi_epi32(v[2], v[3]));
    const __m256i b = _mm256_add_epi32(_mm256_unpacklo_epi64(a01, a23), _mm256_unpackhi_epi64(a01, a23));
    return _mm_add_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

// ---------------------------------------------------------------- Q4_K
// Activation block: its eight 32-value chunks (for Q4_K chunk t meets
// sub-block t) and its sixteen 16-value sums.
struct KqRows2Act {
    __m256i y[8];
    __m256i bsums;
    __m128 yd;
};

VEMRIX_KQ_ROWS2_TARGET inline KqRows2Act kq_rows2_act(const BlockQ8_K& y) {
    KqRows2Act a;
    for (size_t t = 0; t < 8; ++t) a.y[t] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.qs + 32 * t));
    a.bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
    a.yd = _mm_set1_ps(y.d);
    return a;
}

// One row's block: returns eight lanes totalling sumi and sets *mins to eight
// lanes totalling summ = sum m_j * (bsums[2j] + bsums[2j+1]).
VEMRIX_KQ_ROWS2_TARGET inline __m256i kq_rows2_q4k_sums(const BlockQ4_K& b, const KqRows2Act& a, __m256i* mins) {
    const __m128i u = kquant_rows::q4k_scales_mins(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&b)));
    const __m256i uu = _mm256_broadcastsi128_si256(u);
    const __m256i nib = _mm256_set1_epi8(0x0F);
    // Minimum j as both 16-bit halves of 32-bit lane j (bytes 8..15 of u).
    const __m256i mdup = _mm256_shuffle_epi8(
        uu, _mm256_setr_epi8(8, -1, 8, -1, 9, -1, 9, -1, 10, -1, 10, -1, 11, -1, 11, -1, 12, -1, 12, -1, 13, -1, 13,
                             -1, 14, -1, 14, -1, 15, -1, 15, -1));
    *mins = _mm256_madd_epi16(a.bsums, mdup);
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int c = 0; c < 4; ++c) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qs + 32 * c));
        const __m256i lo = _mm256_and_si256(q, nib);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), nib);
        // Scale 2c (2c + 1) as every 16-bit lane.
        const __m256i s0 = _mm256_shuffle_epi8(uu, _mm256_set1_epi16(static_cast<short>(0x8000 | (2 * c))));
        const __m256i s1 = _mm256_shuffle_epi8(uu, _mm256_set1_epi16(static_cast<short>(0x8000 | (2 * c + 1))));
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_maddubs_epi16(lo, a.y[2 * c]), s0));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_maddubs_epi16(hi, a.y[2 * c + 1]), s1));
    }
    return _mm256_add_epi32(acc0, acc1);
}

VEMRIX_KQ_ROWS2_TARGET inline __m128 kq_rows2_q4k_block4(const BlockQ4_K* const* x, const KqRows2Act& a,
                                                         __m128 acc) {
    __m256i v[2 * kKqRows2];
    for (size_t r = 0; r < kKqRows2; ++r) v[r] = kq_rows2_q4k_sums(*x[r], a, &v[kKqRows2 + r]);
    const __m256i t = kq_rows2_reduce8(v);  // lanes 0..3 sumi, 4..7 summ
    const __m256 df = kquant_rows::q4k_d_dmin(x);
    const __m128 d = _mm256_castps256_ps128(df), dmin = _mm256_extractf128_ps(df, 1);
    const __m128 t1 = _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(_mm256_castsi256_si128(t)));
    const __m128 t2 = _mm_mul_ps(_mm_mul_ps(dmin, a.yd), _mm_cvtepi32_ps(_mm256_extracti128_si256(t, 1)));
    return _mm_add_ps(acc, _mm_sub_ps(t1, t2));
}

// ---------------------------------------------------------------- Q6_K
// Value 128h + 32k + l takes the low (k < 2) or high (k >= 2) nibble of
// ql[64h + 32(k & 1) + l] and bits 2k..2k+1 of qh[32h + l]. The activation
// chunk 4h + k meets 16-value sub-blocks 8h + 2k (bytes 0..15) and
// 8h + 2k + 1 (bytes 16..31).
VEMRIX_KQ_ROWS2_TARGET inline __m256i kq_rows2_q6k_sums(const BlockQ6_K& b, const KqRows2Act& a) {
    const __m256i nib = _mm256_set1_epi8(0x0F), top = _mm256_set1_epi8(0x30);
    const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.scales)));
    // sum sc * (q - 32) * y = sum sc * q * y - 32 * sum sc * bsum.
    __m256i acc = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(_mm256_madd_epi16(sc16, a.bsums), 5));
    for (size_t h = 0; h < 2; ++h) {
        const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.ql + 64 * h));
        const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.ql + 64 * h + 32));
        const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qh + 32 * h));
        __m256i q[4];
        q[0] = _mm256_or_si256(_mm256_and_si256(ql0, nib), _mm256_and_si256(_mm256_slli_epi16(qh, 4), top));
        q[1] = _mm256_or_si256(_mm256_and_si256(ql1, nib), _mm256_and_si256(_mm256_slli_epi16(qh, 2), top));
        q[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), nib), _mm256_and_si256(qh, top));
        q[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), nib),
                               _mm256_and_si256(_mm256_srli_epi16(qh, 2), top));
        // This half's eight scales as 16-bit lanes in both 128-bit halves.
        const __m256i sh = h == 0 ? _mm256_permute4x64_epi64(sc16, 0x44) : _mm256_permute4x64_epi64(sc16, 0xEE);
        for (int k = 0; k < 4; ++k) {
            const __m128i lo = _mm_set1_epi16(static_cast<short>((4 * k) | ((4 * k + 1) << 8)));
            const __m128i hi = _mm_set1_epi16(static_cast<short>((4 * k + 2) | ((4 * k + 3) << 8)));
            const __m256i s = _mm256_shuffle_epi8(sh, _mm256_set_m128i(hi, lo));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(q[k], a.y[4 * h + k]), s));
        }
    }
    return acc;
}

VEMRIX_KQ_ROWS2_TARGET inline __m128 kq_rows2_q6k_block4(const BlockQ6_K* const* x, const KqRows2Act& a,
                                                         __m128 acc) {
    __m256i v[kKqRows2];
    for (size_t r = 0; r < kKqRows2; ++r) v[r] = kq_rows2_q6k_sums(*x[r], a);
    const __m128i sumi = kq_rows2_reduce4(v);
    const __m128 d = kquant_rows::q6k_d(x);
    return _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(sumi)));
}

struct KqRows2Q4K {
    using Block = BlockQ4_K;
    static VEMRIX_KQ_ROWS2_TARGET inline __m128 step(const BlockQ4_K* const* x, const BlockQ8_K& y, __m128 acc) {
        return kq_rows2_q4k_block4(x, kq_rows2_act(y), acc);
    }
};
struct KqRows2Q6K {
    using Block = BlockQ6_K;
    static VEMRIX_KQ_ROWS2_TARGET inline __m128 step(const BlockQ6_K* const* x, const BlockQ8_K& y, __m128 acc) {
        return kq_rows2_q6k_block4(x, kq_rows2_act(y), acc);
    }
};

VEMRIX_KQ_ROWS_DEFINE_DRIVER(kq_rows2_run, VEMRIX_KQ_ROWS2_TARGET)
#endif

// Checks the processor; true when the call has nothing more to do.
bool kq_rows2_done_early(size_t bpr, size_t rows, float* out) {
    if (!kquant_rows_avx2_cpu_has()) invariant_stop("AVX2 decode kernel used where it is not available");
    if (rows == 0) return true;
    if (bpr == 0) {
        for (size_t j = 0; j < rows; ++j) out[j] = 0.0f;
        return true;
    }
    return false;
}

}  // namespace

bool kquant_rows_avx2_cpu_has() {
#if VEMRIX_KQ_ROWS_X86
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
    return has;
#else
    return false;
#endif
}

bool kquant_rows_avx2_enabled() {
    return kq_rows2_allowed.load(std::memory_order_relaxed) && kquant_rows_avx2_cpu_has();
}

void set_kquant_rows_avx2_allowed(bool allowed) { kq_rows2_allowed.store(allowed, std::memory_order_relaxed); }

void q4_k_rows_avx2(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    if (kq_rows2_done_early(bpr, rows, out)) return;
#if VEMRIX_KQ_ROWS_X86
    kq_rows2_run<KqRows2Q4K>(bpr, w, rows, y, out);
#else
    (void)w, (void)y;
#endif
}

void q6_k_rows_avx2(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    if (kq_rows2_done_early(bpr, rows, out)) return;
#if VEMRIX_KQ_ROWS_X86
    kq_rows2_run<KqRows2Q6K>(bpr, w, rows, y, out);
#else
    (void)w, (void)y;
#endif
}

}  // namespace vemrix

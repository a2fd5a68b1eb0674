#include "engine/cpu/kernels/kquant_rows_avx512.h"
#include "engine/base/cpu_features.h"

#include <hwy/targets.h>

#include <atomic>

#include "engine/base/error.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEMRIX_KQ_ROWS_X86 1
#include <immintrin.h>
#define VEMRIX_KQ_ROWS_TARGET \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#else
#define VEMRIX_KQ_ROWS_X86 0
#endif

namespace vemrix {

namespace {

std::atomic<bool> kq_rows_avx512_allowed{true};

#if VEMRIX_KQ_ROWS_X86
// Weight rows per step.
constexpr size_t kKqRows = 4;
// How far ahead of each weight stream the loop asks for its cache lines, in
// bytes (eight Q4_K blocks). Four streams that are each a few kilobytes long
// are more than the hardware prefetcher keeps ahead of on its own: measured
// on an AVX-512 Xeon streaming rows of 8 blocks from memory, 8-10% faster.
constexpr size_t kKqRowsPrefetch = 8 * sizeof(BlockQ4_K);

// Asks for the cache lines of the block `ahead` bytes after b, one request
// per 64 bytes from its first byte: with blocks read one after another, a line
// this misses at a block's end holds the next block's first byte. A prefetch
// never faults, so asking past the rows is harmless.
VEMRIX_KQ_ROWS_TARGET inline void kq_rows_prefetch(const void* b, size_t ahead, size_t bytes) {
    const char* p = static_cast<const char*>(b) + ahead;
    for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(p + o, _MM_HINT_T0);
}

// The activation block regrouped for the nibble layout of the weights: the
// 64-byte weight load p (bytes 64p .. 64p+63 of qs) holds chunks 2p and 2p+1;
// its low nibbles meet activation values 128p + 0..31 and 128p + 64..95, its
// high nibbles 128p + 32..63 and 128p + 96..127.
struct KqRowsAct {
    __m512i lo[2], hi[2];
    __m512i bsums;  // lanes 8..15: bsums[2j] + bsums[2j+1] for sub-block j; lanes 0..7 zero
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
    const __m256i pairs =
        _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums)), _mm256_set1_epi16(1));
    a.bsums = _mm512_inserti64x4(_mm512_setzero_si512(), pairs, 1);
    a.yd = _mm_set1_ps(y.d);
    return a;
}

// The sixteen bytes from the block's start: d and dmin in word 0, the packed
// scales in words 1..3. Returns the eight scales (lanes 0..7) and minimums
// (lanes 8..15) as 32-bit lanes, by the rule of q4k_scale_min.
VEMRIX_KQ_ROWS_TARGET inline __m512i kq_rows_scales(__m128i head) {
    // w0, w1, w2 = scale words; outputs sc_lo = w0 & 3F, sc_hi = (w2 & 0F) |
    // ((w0 >> 2) & 30), mn_lo = w1 & 3F, mn_hi = ((w2 >> 4) & 0F) | ((w1 >> 2) & 30).
    const __m128i x = _mm_shuffle_epi32(head, _MM_SHUFFLE(3, 2, 3, 1));  // w0, w2, w1, w2
    const __m128i z = _mm_shuffle_epi32(head, _MM_SHUFFLE(2, 2, 1, 1));  // w0, w0, w1, w1
    const __m128i xs = _mm_srlv_epi32(x, _mm_set_epi32(4, 0, 0, 0));
    const __m128i low = _mm_and_si128(xs, _mm_set_epi32(0x0F0F0F0F, 0x3F3F3F3F, 0x0F0F0F0F, 0x3F3F3F3F));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(z, 2), _mm_set_epi32(0x30303030, 0, 0x30303030, 0));
    // Bytes: sc_lo, sc_hi, mn_lo, mn_hi -> sc 0..7, mn 0..7.
    return _mm512_cvtepu8_epi32(_mm_or_si128(low, high));
}

// Rows x[0..3] (pointers to block i of each row) against one activation block:
// per row the integer sums, then the f32 step into acc.
VEMRIX_KQ_ROWS_TARGET inline __m128 kq_rows_block4(const BlockQ4_K* const* x, const KqRowsAct& a, __m128 acc) {
    const __m512i nib = _mm512_set1_epi8(0x0F);
    const __m512i pick0 = _mm512_set_epi32(2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i pick1 = _mm512_set_epi32(3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i pick2 = _mm512_set_epi32(6, 6, 6, 6, 6, 6, 6, 6, 4, 4, 4, 4, 4, 4, 4, 4);
    const __m512i pick3 = _mm512_set_epi32(7, 7, 7, 7, 7, 7, 7, 7, 5, 5, 5, 5, 5, 5, 5, 5);
    __m512i sums[kKqRows];
    __m128i heads[kKqRows];
    for (size_t r = 0; r < kKqRows; ++r) {
        const BlockQ4_K& b = *x[r];
        heads[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b));
        const __m512i sm = kq_rows_scales(heads[r]);
        __m512i w0 = _mm512_loadu_si512(b.qs);
        __m512i w1 = _mm512_loadu_si512(b.qs + 64);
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
        acc_i = _mm512_dpwssd_epi32(acc_i, p3, _mm512_permutexvar_epi32(pick3, sm));
        // Lanes 0..7: the scaled sums folded to eight; lanes 8..15: m_j * pair sum j.
        const __m512i folded = _mm512_add_epi32(acc_i, _mm512_shuffle_i64x2(acc_i, acc_i, 0x4E));
        sums[r] = _mm512_mask_blend_epi32(0xFF00, folded, _mm512_mullo_epi32(sm, a.bsums));
    }
    // Transposed reduction: t lane (block k, element e) = the sum of block k of
    // row e's vector; blocks 0, 1 hold sumi, blocks 2, 3 summ.
    const __m512i s01 = _mm512_add_epi32(_mm512_unpacklo_epi32(sums[0], sums[1]), _mm512_unpackhi_epi32(sums[0], sums[1]));
    const __m512i s23 = _mm512_add_epi32(_mm512_unpacklo_epi32(sums[2], sums[3]), _mm512_unpackhi_epi32(sums[2], sums[3]));
    const __m512i t = _mm512_add_epi32(_mm512_unpacklo_epi64(s01, s23), _mm512_unpackhi_epi64(s01, s23));
    const __m128i sumi = _mm_add_epi32(_mm512_castsi512_si128(t), _mm512_extracti32x4_epi32(t, 1));
    const __m128i summ = _mm_add_epi32(_mm512_extracti32x4_epi32(t, 2), _mm512_extracti32x4_epi32(t, 3));
    // d and dmin of the four rows: halves d0 d1 d2 d3 dmin0 .. dmin3.
    const __m128i h01 = _mm_unpacklo_epi32(heads[0], heads[1]);
    const __m128i h23 = _mm_unpacklo_epi32(heads[2], heads[3]);
    const __m128i dd = _mm_shuffle_epi8(_mm_unpacklo_epi64(h01, h23),
                                        _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
    const __m256 df = _mm256_cvtph_ps(dd);
    const __m128 d = _mm256_castps256_ps128(df), dmin = _mm256_extractf128_ps(df, 1);
    const __m128 t1 = _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(sumi));
    const __m128 t2 = _mm_mul_ps(_mm_mul_ps(dmin, a.yd), _mm_cvtepi32_ps(summ));
    return _mm_add_ps(acc, _mm_sub_ps(t1, t2));
}

// Rows j, j + q, j + 2q and j + 3q (q = rows / 4) go together, so that the
// four weight streams lie far apart, then the last rows % 4 repeat their last
// row in the unused lanes.
VEMRIX_KQ_ROWS_TARGET void kq_rows_q4k(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y,
                                       float* out) {
    const size_t q = rows / kKqRows;
    const size_t steps = q + (rows % kKqRows != 0 ? 1 : 0);
    for (size_t j = 0; j < steps; ++j) {
        size_t idx[kKqRows];
        size_t cnt = kKqRows;
        if (j < q) {
            for (size_t r = 0; r < kKqRows; ++r) idx[r] = j + r * q;
        } else {
            cnt = rows % kKqRows;
            for (size_t r = 0; r < kKqRows; ++r) idx[r] = q * kKqRows + (r < cnt ? r : cnt - 1);
        }
        const BlockQ4_K* x[kKqRows];
        for (size_t r = 0; r < kKqRows; ++r) x[r] = w + idx[r] * bpr;
        __m128 acc = _mm_setzero_ps();
        for (size_t i = 0; i < bpr; ++i) {
            for (size_t r = 0; r < kKqRows; ++r) kq_rows_prefetch(x[r], kKqRowsPrefetch, sizeof(BlockQ4_K));
            const KqRowsAct a = kq_rows_act(y[i]);
            acc = kq_rows_block4(x, a, acc);
            for (size_t r = 0; r < kKqRows; ++r) ++x[r];
        }
        alignas(16) float tmp[kKqRows];
        _mm_store_ps(tmp, acc);
        for (size_t r = 0; r < cnt; ++r) out[idx[r]] = tmp[r];
    }
}
#endif

}  // namespace

bool kquant_rows_avx512_cpu_has() {
#if VEMRIX_KQ_ROWS_X86
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx2") &&
                            __builtin_cpu_supports("fma") && cpu_has_f16c();
    return has;
#else
    return false;
#endif
}

bool kquant_rows_avx512_enabled() {
    return kq_rows_avx512_allowed.load(std::memory_order_relaxed) && kquant_rows_avx512_cpu_has();
}

bool kquant_rows_avx512_active() {
    return kquant_rows_avx512_enabled() && (hwy::SupportedTargets() & (HWY_AVX3 | HWY_AVX3_DL)) != 0;
}

void set_kquant_rows_avx512_allowed(bool allowed) {
    kq_rows_avx512_allowed.store(allowed, std::memory_order_relaxed);
}

void q4_k_rows_avx512(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    if (!kquant_rows_avx512_cpu_has()) invariant_stop("AVX-512 VNNI decode kernel used where it is not available");
#if VEMRIX_KQ_ROWS_X86
    if (rows == 0) return;
    if (bpr == 0) {
        for (size_t j = 0; j < rows; ++j) out[j] = 0.0f;
        return;
    }
    kq_rows_q4k(bpr, w, rows, y, out);
#else
    (void)bpr, (void)w, (void)rows, (void)y, (void)out;
#endif
}

}  // namespace vemrix

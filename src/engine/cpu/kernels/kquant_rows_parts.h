// Pieces shared by the x86 forms of the one-row K-quant decode products
// (q4_k_rows_x86.cpp, q6_k_rows_x86.cpp): the instruction sets' function
// attributes, the row grouping, the prefetches, the Q4_K scale unpacking and
// the f16 scale loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/base/error.h"
#include "engine/cpu/kernels/kernel_form.h"
#include "engine/tensor/quant_blocks.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEMRIX_KQ_ROWS_X86 1
#include <immintrin.h>
#define VEMRIX_KQ_ROWS_AVX2_TARGET __attribute__((target("avx2,fma,f16c")))
#define VEMRIX_KQ_ROWS_AVX512_TARGET \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq")))
#define VEMRIX_KQ_ROWS_AVX512_VNNI_TARGET \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#else
#define VEMRIX_KQ_ROWS_X86 0
#endif

namespace vemrix::kquant_rows {

// The entry of one form: stops when the processor lacks the form's
// instructions, writes zeros for rows of no blocks, else runs `run`.
template <typename Run>
void run_checked(KernelForm form, size_t bpr, size_t rows, float* out, Run run) {
    if (!kernel_form_available(form))
        invariant_stopf("{} decode kernel used where it is not available", kernel_form_name(form));
    if (rows == 0) return;
    if (bpr == 0) {
        for (size_t j = 0; j < rows; ++j) out[j] = 0.0f;
        return;
    }
    run();
}

}  // namespace vemrix::kquant_rows

#if VEMRIX_KQ_ROWS_X86
namespace vemrix::kquant_rows {

// Weight rows per step.
inline constexpr size_t kRows = 4;

// How far ahead of each weight stream the loop asks for its cache lines, in
// blocks. Four streams that are each a few kilobytes long are more than the
// hardware prefetcher keeps ahead of on its own: measured on an AVX-512 Xeon
// streaming rows of 8 blocks from memory, 8-10% faster (Q4_K, AVX-512),
// 20-30% (Q6_K, and Q4_K in the AVX2 form).
inline constexpr size_t kPrefetchBlocks = 8;

// Asks for the cache lines of the block `ahead` bytes after b, one request
// per 64 bytes from its first byte: with blocks read one after another, a line
// this misses at a block's end holds the next block's first byte. A prefetch
// never faults, so asking past the rows is harmless.
inline void prefetch_block(const void* b, size_t ahead, size_t bytes) {
    const char* p = static_cast<const char*>(b) + ahead;
    for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o, 0, 3);  // _MM_HINT_T0
}

// The sixteen bytes from a Q4_K block's start: d and dmin in word 0, the
// packed scales in words 1..3. Returns the eight scales (bytes 0..7) and
// minimums (bytes 8..15) by the rule of q4k_scale_min.
VEMRIX_KQ_ROWS_AVX2_TARGET inline __m128i q4k_scales_mins(__m128i head) {
    // w0, w1, w2 = scale words; outputs sc_lo = w0 & 3F, sc_hi = (w2 & 0F) |
    // ((w0 >> 2) & 30), mn_lo = w1 & 3F, mn_hi = ((w2 >> 4) & 0F) | ((w1 >> 2) & 30).
    const __m128i x = _mm_shuffle_epi32(head, _MM_SHUFFLE(3, 2, 3, 1));  // w0, w2, w1, w2
    const __m128i z = _mm_shuffle_epi32(head, _MM_SHUFFLE(2, 2, 1, 1));  // w0, w0, w1, w1
    const __m128i xs = _mm_srlv_epi32(x, _mm_set_epi32(4, 0, 0, 0));
    const __m128i low = _mm_and_si128(xs, _mm_set_epi32(0x0F0F0F0F, 0x3F3F3F3F, 0x0F0F0F0F, 0x3F3F3F3F));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(z, 2), _mm_set_epi32(0x30303030, 0, 0x30303030, 0));
    return _mm_or_si128(low, high);
}

// d (lanes 0..3) and dmin (lanes 4..7) of four Q4_K blocks.
VEMRIX_KQ_ROWS_AVX2_TARGET inline __m256 q4k_d_dmin(const BlockQ4_K* const* x) {
    uint32_t head[kRows];
    for (size_t r = 0; r < kRows; ++r) std::memcpy(&head[r], x[r], 4);
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head));
    return _mm256_cvtph_ps(_mm_shuffle_epi8(h, _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15)));
}

// d of four Q6_K blocks: a block's last two bytes (four bytes ending there
// are read, the top half kept).
VEMRIX_KQ_ROWS_AVX2_TARGET inline __m128 q6k_d(const BlockQ6_K* const* x) {
    uint32_t tail[kRows];
    for (size_t r = 0; r < kRows; ++r)
        std::memcpy(&tail[r], reinterpret_cast<const char*>(x[r]) + offsetof(BlockQ6_K, d) - 2, 4);
    const __m128i dw = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)), 16);
    return _mm_cvtph_ps(_mm_packus_epi32(dw, dw));
}

}  // namespace vemrix::kquant_rows

// Defines NAME<K>(bpr, w, rows, y, out) compiled for TARGET: out[j] = the
// product of weight row j with y, four rows per step through
// K::step(x, y block, acc) (which returns acc plus the block's f32 step of
// each row, one row per lane). Rows j, j + q, j + 2q and j + 3q (q = rows / 4)
// go together, so that the four weight streams lie far apart, then the last
// rows % 4 repeat their last row in the unused lanes. A macro because the
// loop must be compiled for the step's instruction set.
#define VEMRIX_KQ_ROWS_DEFINE_DRIVER(NAME, TARGET)                                                             \
    template <typename K>                                                                                      \
    TARGET void NAME(size_t bpr, const typename K::Block* w, size_t rows, const BlockQ8_K* y, float* out) {    \
        using B = typename K::Block;                                                                           \
        constexpr size_t R = kquant_rows::kRows;                                                               \
        const size_t q = rows / R;                                                                             \
        const size_t steps = q + (rows % R != 0 ? 1 : 0);                                                      \
        for (size_t j = 0; j < steps; ++j) {                                                                   \
            size_t idx[R];                                                                                     \
            size_t cnt = R;                                                                                    \
            if (j < q) {                                                                                       \
                for (size_t r = 0; r < R; ++r) idx[r] = j + r * q;                                             \
            } else {                                                                                           \
                cnt = rows % R;                                                                                \
                for (size_t r = 0; r < R; ++r) idx[r] = q * R + (r < cnt ? r : cnt - 1);                       \
            }                                                                                                  \
            const B* x[R];                                                                                     \
            for (size_t r = 0; r < R; ++r) x[r] = w + idx[r] * bpr;                                            \
            __m128 acc = _mm_setzero_ps();                                                                     \
            for (size_t i = 0; i < bpr; ++i) {                                                                 \
                for (size_t r = 0; r < R; ++r)                                                                 \
                    kquant_rows::prefetch_block(x[r], kquant_rows::kPrefetchBlocks * sizeof(B), sizeof(B));    \
                acc = K::step(x, y[i], acc);                                                                   \
                for (size_t r = 0; r < R; ++r) ++x[r];                                                         \
            }                                                                                                  \
            alignas(16) float tmp[R];                                                                          \
            _mm_store_ps(tmp, acc);                                                                            \
            for (size_t r = 0; r < cnt; ++r) out[idx[r]] = tmp[r];                                             \
        }                                                                                                      \
    }
#endif

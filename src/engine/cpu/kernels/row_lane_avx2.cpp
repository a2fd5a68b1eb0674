// The AVX2 form of the row-lane kernels: eight lanes per vector, so each
// sixteen-row activation group is taken as two halves. Without VNNI the
// 4-value byte products come from `vpmaddubsw` (unsigned weight quant x
// signed activation quant, pairs of products into 16 bits) and `vpmaddwd`;
// the bounds in the kinds' kernels keep every 16-bit sum exact. This file
// holds what the kinds share (the word broadcast, the store of a group's
// results) and the form's table; each kind's kernels are its
// *_row_lanes_avx2-inl.h (q4_k, q6_k, q8_0).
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

#include "engine/cpu/kernels/q4_k_row_lanes_avx2-inl.h"
#include "engine/cpu/kernels/q6_k_row_lanes_avx2-inl.h"
#include "engine/cpu/kernels/q8_0_row_lanes_avx2-inl.h"

VEMRIX_ROW_LANE_AVX2_TARGET void store_rows_avx2(const float (*res)[kRowLanes], float* out,
                                                 size_t ldo) {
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

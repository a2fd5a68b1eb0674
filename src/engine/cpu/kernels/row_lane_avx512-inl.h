// The AVX-512 row-lane kernels over one activation group, one body for the
// two AVX-512 forms: the file that includes this defines VEMRIX_RL512_TARGET
// (the function attribute of its instruction set) and VEMRIX_RL512_VNNI (1:
// byte products through `vpdpbusd` and `vpdpwssd`; 0: through `vpmaddubsw`
// and `vpmaddwd`, AVX-512 F and BW only), inside a namespace of its own.
// Both give the same exact integer sums, so the same values; the Q8_0
// kernels use no integer products and are the same in both. This part holds
// what the kinds share and the form's table; each kind's kernels are its
// *_row_lanes_avx512-inl.h (q4_k, q6_k, q8_0).
//
// No include guard: included once per form.

// Four bytes as every 32-bit lane.
VEMRIX_RL512_TARGET inline __m512i rl512_word(const uint8_t* u) {
    int32_t word;
    std::memcpy(&word, u, 4);
    return _mm512_set1_epi32(word);
}

// acc + the pairwise 16-bit products of a and b summed into 32 bits.
VEMRIX_RL512_TARGET inline __m512i rl512_madd_acc(__m512i acc, __m512i a, __m512i b) {
#if VEMRIX_RL512_VNNI
    return _mm512_dpwssd_epi32(acc, a, b);
#else
    return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b));
#endif
}

#include "engine/cpu/kernels/q4_k_row_lanes_avx512-inl.h"
#include "engine/cpu/kernels/q6_k_row_lanes_avx512-inl.h"
#include "engine/cpu/kernels/q8_0_row_lanes_avx512-inl.h"

// A whole group's results for eight weight rows, res[w][lane], stored as
// sixteen output rows of eight: out[lane * ldo + w]. The 8 x 16 block is
// transposed in registers by three rounds of two-source permutes (pairs of
// weight rows, then quads, then all eight, lane by lane).
VEMRIX_RL512_TARGET void kquant_store_rows512(const float (*res)[kRowLanes], float* out,
                                              size_t ldo) {
    static_assert(kWeightRows == 8 && kRowLanes == 16, "transpose of 8 x 16 results");
    __m512 r[8];
    for (size_t w = 0; w < 8; ++w) r[w] = _mm512_loadu_ps(res[w]);
    // Pairs: lanes 0-7 (lo) or 8-15 (hi) of rows w, w + 1 interleaved.
    const __m512i pair_lo =
        _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i pair_hi =
        _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    __m512 p[8];  // p[2q + h]: rows 2q, 2q + 1, lane half h
    for (size_t q = 0; q < 4; ++q) {
        p[2 * q] = _mm512_permutex2var_ps(r[2 * q], pair_lo, r[2 * q + 1]);
        p[2 * q + 1] = _mm512_permutex2var_ps(r[2 * q], pair_hi, r[2 * q + 1]);
    }
    // Quads: four lanes of rows 4s .. 4s + 3 from two pair vectors.
    const __m512i quad_lo =
        _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    const __m512i quad_hi =
        _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    __m512 u[8];  // u[4s + c]: rows 4s .. 4s + 3 of lanes 4c .. 4c + 3
    for (size_t sft = 0; sft < 2; ++sft)
        for (size_t h = 0; h < 2; ++h) {
            const __m512 a = p[4 * sft + h], b = p[4 * sft + 2 + h];
            u[4 * sft + 2 * h] = _mm512_permutex2var_ps(a, quad_lo, b);
            u[4 * sft + 2 * h + 1] = _mm512_permutex2var_ps(a, quad_hi, b);
        }
    // Octets: two lanes' eight rows per vector, stored as two output rows.
    const __m512i oct_lo =
        _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i oct_hi =
        _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    for (size_t c = 0; c < 4; ++c) {
        const __m512 a = _mm512_permutex2var_ps(u[c], oct_lo, u[4 + c]);  // lanes 4c, 4c + 1
        const __m512 b = _mm512_permutex2var_ps(u[c], oct_hi, u[4 + c]);  // lanes 4c + 2, 4c + 3
        float* o = out + 4 * c * ldo;
        _mm512_mask_storeu_ps(o, 0x00FF, a);
        _mm512_mask_storeu_ps(o + ldo - 8, 0xFF00, a);
        _mm512_mask_storeu_ps(o + 2 * ldo, 0x00FF, b);
        _mm512_mask_storeu_ps(o + 3 * ldo - 8, 0xFF00, b);
    }
}

const RowLaneOps kRowLaneOps512 = {q4k_group512,         q6k_group512,  q8_0_decode512,
                                   q8_0_decode_group512, q8_0_group512, kquant_store_rows512};

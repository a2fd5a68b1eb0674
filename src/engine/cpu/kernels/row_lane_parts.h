// Weight blocks unpacked for the row-lane kernels, and each form's kernels
// over one activation group.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/cpu/kernels/row_lane_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEMRIX_ROW_LANE_X86 1
#else
#define VEMRIX_ROW_LANE_X86 0
#endif

namespace vemrix::row_lane {

// Weight rows per kernel call.
inline constexpr size_t kWeightRows = 8;

// One Q4_K weight block laid out for the row-lane products.
struct alignas(64) Q4KUnpacked {
    uint8_t u[QK_K];  // 4-bit quant of value v
    int32_t sc[8];    // sub-block scale (high 16 bits zero)
    int32_t mn[4];    // minimums of sub-blocks 2p and 2p+1 as 16-bit halves
    float d, dmin;
};

// One Q6_K weight block laid out for the row-lane products. The kernels take
// the activation quants y as the unsigned bytes y + 128 and the weight quants
// as the signed q - 32, so that
//   sum sc * (q - 32) * y = sum sc * ((q - 32) * (y + 128)) + corr,
// corr = -128 * sum sc * (q - 32) depending on the weight block alone; every
// part is an exact 32-bit integer (sixteen products stay within 16 * 32 * 255,
// the scaled block sum within 2^28).
struct alignas(64) Q6KUnpacked {
    int8_t s[QK_K];  // quant of value v minus 32
    int32_t sc[16];  // signed sixteen-value scales
    int32_t corr;    // -128 * sum over v of sc(v) * s[v]
    float d;
};

void unpack_q4k_row(const BlockQ4_K* row, size_t bpr, Q4KUnpacked* out);
void unpack_q6k_row(const BlockQ6_K* row, size_t bpr, Q6KUnpacked* out);

// Lane halves of a sixteen-row group: bit h set when lanes 8h .. 8h+7 are
// wanted.
inline unsigned group_halves(size_t g, size_t r0, size_t r1) {
    unsigned h = 0;
    for (size_t half = 0; half < 2; ++half) {
        const size_t lo = g * kRowLanes + 8 * half, hi = lo + 8;
        if (lo < r1 && hi > r0) h |= 1u << half;
    }
    return h;
}

// The kernels of one form over one activation group, which the products'
// drivers (q4_k_row_lanes.cpp, q6_k_row_lanes.cpp, q8_0_row_lanes.cpp)
// share.
struct RowLaneOps {
    // The cnt (at most kWeightRows) weight rows against group g of act:
    // res[w][lane] for the lanes of the wanted halves (the AVX-512 forms
    // compute every lane).
    void (*q4k_group)(const RowLaneQ8K& act, size_t g, const Q4KUnpacked* const* rows, size_t cnt,
                      unsigned halves, float (*res)[kRowLanes]);
    void (*q6k_group)(const RowLaneQ8K& act, size_t g, const Q6KUnpacked* const* rows, size_t cnt,
                      unsigned halves, float (*res)[kRowLanes]);
    // out[32 i + j] = d_i * q_ij for the bpr blocks of row.
    void (*decode_q8_0)(const BlockQ8_0* row, size_t bpr, float* out);
    // Blocks b0 .. b0+nb-1 of the sixteen rows of a Q8_0 row group (grp, bpr
    // blocks per row) decoded: dec[(32 (b - b0) + j) * 16 + i] = d * q of row i.
    void (*decode_q8_0_group)(const uint8_t* grp, size_t bpr, size_t b0, size_t nb, float* dec);
    // cnt decoded Q8_0 weight rows (value j of a chunk's row w at wd[w][j * ws])
    // against blocks b0 .. b0+blocks-1 of group g of act: each block sum
    // joins acc[w][lane] in block order.
    void (*q8_0_group)(const RowLaneF32& act, size_t g, size_t b0, size_t blocks,
                       const float* const* wd, size_t ws, size_t cnt, unsigned halves,
                       float (*acc)[kRowLanes]);
    // A whole group's results for eight weight rows, res[w][lane], stored as
    // sixteen output rows of eight: out[lane * ldo + w].
    void (*store_rows)(const float (*res)[kRowLanes], float* out, size_t ldo);
};

// The forms' kernels (row_lane_avx2.cpp, row_lane_avx512.cpp,
// row_lane_avx512_vnni.cpp); only on x86.
const RowLaneOps& avx2_ops();
const RowLaneOps& avx512_ops();
const RowLaneOps& avx512_vnni_ops();

}  // namespace vemrix::row_lane

// Pieces the row-lane products of every weight kind share
// (q4_k_row_lanes.cpp, q6_k_row_lanes.cpp, q8_0_row_lanes.cpp): the form's
// kernel table, the argument checks, the store of a group's results, the
// K-quant product over unpacked weight rows, and the weight unpacking's
// instruction set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/kernel_form.h"
#include "engine/cpu/kernels/row_lane_kernels.h"
#include "engine/cpu/kernels/row_lane_parts.h"

#if VEMRIX_ROW_LANE_X86
#include <immintrin.h>
#endif

namespace vemrix {

namespace row_lane {

// The unpacking runs only where the row-lane kernels do (AVX2 at least), a
// weight row at a time as the rows stream in from memory.
#if VEMRIX_ROW_LANE_X86
#define VEMRIX_ROW_LANE_UNPACK_TARGET __attribute__((target("avx2")))
#else
#define VEMRIX_ROW_LANE_UNPACK_TARGET
#endif

// Blocks ahead of the one being unpacked that are fetched early.
inline constexpr size_t kUnpackPrefetchBlocks = 4;

}  // namespace row_lane

// Each file that includes this has its own copy of these.
namespace {

using row_lane::kWeightRows;

#if VEMRIX_ROW_LANE_X86
// Writes res[w][lane] to out for the lanes of group g holding rows r0 .. r1-1.
void row_lane_scatter(const float (*res)[kRowLanes], size_t nw, size_t g, size_t r0, size_t r1,
                      float* out, size_t ldo) {
    for (size_t lane = 0; lane < kRowLanes; ++lane) {
        const size_t r = g * kRowLanes + lane;
        if (r < r0) continue;
        if (r >= r1) break;
        for (size_t w = 0; w < nw; ++w) out[r * ldo + w] = res[w][lane];
    }
}

// Writes res[w][lane] (nw weight rows) to out for the lanes of group g
// holding rows r0 .. r1-1, eight weight rows at a time transposed in
// registers where the group is whole.
void row_lane_store(const row_lane::RowLaneOps& ops, const float (*res)[kRowLanes], size_t nw,
                    size_t g, size_t r0, size_t r1, float* out, size_t ldo) {
    size_t w = 0;
    if (g * kRowLanes >= r0 && (g + 1) * kRowLanes <= r1) {
        float* o = out + g * kRowLanes * ldo;
        for (; w + kWeightRows <= nw; w += kWeightRows) ops.store_rows(res + w, o + w, ldo);
    }
    row_lane_scatter(res + w, nw - w, g, r0, r1, out + w, ldo);
}

// Q4_K and Q6_K: every weight row is unpacked once; then a few activation
// groups at a time (kept in cache) meet all of them.
template <typename Unpacked, typename Block, typename Unpack, typename Group>
void kquant_row_lane_product(const row_lane::RowLaneOps& ops, const RowLaneQ8K& act, size_t r0,
                             size_t r1, const Block* w, size_t nw, float* out, size_t ldo,
                             Unpack unpack, Group group) {
    const size_t g0 = r0 / kRowLanes, g1 = (r1 + kRowLanes - 1) / kRowLanes;
    const size_t bpr = act.blocks_per_row();
    constexpr size_t kGroupsAtOnce = 4;
    thread_local std::vector<Unpacked> unpacked;
    if (unpacked.size() < nw * bpr) unpacked.resize(nw * bpr);
    for (size_t r = 0; r < nw; ++r) unpack(w + r * bpr, bpr, unpacked.data() + r * bpr);
    for (size_t gc = g0; gc < g1; gc += kGroupsAtOnce) {
        const size_t ge = std::min(g1, gc + kGroupsAtOnce);
        for (size_t j0 = 0; j0 < nw; j0 += kWeightRows) {
            const size_t cnt = std::min(kWeightRows, nw - j0);
            const Unpacked* rows[kWeightRows];
            for (size_t r = 0; r < cnt; ++r) rows[r] = unpacked.data() + (j0 + r) * bpr;
            for (size_t g = gc; g < ge; ++g) {
                float res[kWeightRows][kRowLanes];
                group(act, g, rows, cnt, row_lane::group_halves(g, r0, r1), res);
                row_lane_store(ops, res, cnt, g, r0, r1, out + j0, ldo);
            }
        }
    }
}

template <KernelForm F>
const row_lane::RowLaneOps& row_lane_ops() {
    if constexpr (F == KernelForm::kAvx2) return row_lane::avx2_ops();
    if constexpr (F == KernelForm::kAvx512) return row_lane::avx512_ops();
    return row_lane::avx512_vnni_ops();
}
#endif

// Stops when the activations were laid out for another form or the rows
// fall outside them.
void row_lane_check(KernelForm want, KernelForm have, size_t r0, size_t r1, size_t rows) {
    if (want != have)
        invariant_stopf("row-lane activations laid out for the {} form used by the {} form",
                        kernel_form_name(have), kernel_form_name(want));
    if (r0 > r1 || r1 > rows) invariant_stop("index out of range: row-lane rows");
}

}  // namespace

}  // namespace vemrix

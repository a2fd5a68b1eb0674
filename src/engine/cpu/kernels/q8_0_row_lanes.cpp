// The Q8_0 row-lane products (sixteen f32 activation rows per vector group,
// row_lane_kernels.h), over weights in row order or in row groups: the
// weight rows decoded a chunk of blocks at a time, then each form's group
// kernels (q8_0_row_lanes_avx2-inl.h, q8_0_row_lanes_avx512-inl.h) add each
// block sum in block order.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/kernels/row_lane_drivers.h"
#include "engine/cpu/kernels/row_lane_kernels.h"
#include "engine/cpu/kernels/row_lane_parts.h"
#include "engine/tensor/q8_0_row_groups.h"

#if VEMRIX_ROW_LANE_X86
#include <immintrin.h>
#endif

namespace vemrix {

namespace row_lane {

// The zeroed block-sum accumulators of one Q8_0 row-lane product, held per
// thread: at(gi, j) is the sixteen lanes of activation group g0 + gi
// against weight row j of the nw.
class Q8RowLaneSums {
  public:
    Q8RowLaneSums(size_t ng, size_t nw) : nw_(nw) {
        thread_local std::vector<float> sums;
        const size_t n = ng * nw * kRowLanes;
        if (sums.size() < n) sums.resize(n);
        std::fill(sums.begin(), sums.begin() + static_cast<ptrdiff_t>(n), 0.0f);
        data_ = sums.data();
    }
    float (*at(size_t gi, size_t j) const)[kRowLanes] {
        return reinterpret_cast<float(*)[kRowLanes]>(data_ + (gi * nw_ + j) * kRowLanes);
    }

  private:
    float* data_ = nullptr;
    size_t nw_;
};

}  // namespace row_lane

using row_lane::Q8RowLaneSums;

template <KernelForm F>
void q8_0_row_lanes(const RowLaneF32& act, size_t r0, size_t r1, const BlockQ8_0* w, size_t nw,
                    float* out, size_t ldo) {
    row_lane_check(F, act.form(), r0, r1, act.rows());
#if VEMRIX_ROW_LANE_X86
    const row_lane::RowLaneOps& ops = row_lane_ops<F>();
    const size_t g0 = r0 / kRowLanes, g1 = (r1 + kRowLanes - 1) / kRowLanes, ng = g1 - g0;
    const size_t k = act.cols(), bpr = k / QK8_0;
    // The blocks are taken a chunk at a time so that the activation groups'
    // chunk stays in cache while every weight row passes; each output's block
    // sums still join its sum in block order (through acc).
    constexpr size_t kChunkBlocks = 16;
    thread_local std::vector<float> decoded;
    if (decoded.size() < kWeightRows * kChunkBlocks * QK8_0)
        decoded.resize(kWeightRows * kChunkBlocks * QK8_0);
    const Q8RowLaneSums sums(ng, nw);
    auto acc_of = [&](size_t gi, size_t j) { return sums.at(gi, j); };
    for (size_t b0 = 0; b0 < bpr; b0 += kChunkBlocks) {
        const size_t nb = std::min(kChunkBlocks, bpr - b0);
        for (size_t j0 = 0; j0 < nw; j0 += kWeightRows) {
            const size_t cnt = std::min(kWeightRows, nw - j0);
            const float* rows[kWeightRows];
            for (size_t r = 0; r < cnt; ++r) {
                float* d = decoded.data() + r * kChunkBlocks * QK8_0;
                ops.decode_q8_0(w + (j0 + r) * bpr + b0, nb, d);
                rows[r] = d;
            }
            // The weight blocks the next decoding reads (rows far apart, which
            // the hardware prefetchers do not follow) are fetched into L2 a
            // few rows per group, so that the requests never pile up.
            size_t nj0 = j0 + kWeightRows, nb0 = b0;
            if (nj0 >= nw) nj0 = 0, nb0 = b0 + kChunkBlocks;
            const size_t ncnt = nb0 < bpr ? std::min(kWeightRows, nw - nj0) : 0;
            const size_t nbytes =
                nb0 < bpr ? std::min(kChunkBlocks, bpr - nb0) * sizeof(BlockQ8_0) : 0;
            for (size_t g = g0; g < g1; ++g) {
                for (size_t r = (g - g0) * ncnt / ng; r < (g - g0 + 1) * ncnt / ng; ++r) {
                    const char* p = reinterpret_cast<const char*>(w + (nj0 + r) * bpr + nb0);
                    for (size_t off = 0; off < nbytes + 63; off += 64)
                        __builtin_prefetch(p + off, 0, 2);
                }
                ops.q8_0_group(act, g, b0, nb, rows, 1, cnt, row_lane::group_halves(g, r0, r1),
                               acc_of(g - g0, j0));
            }
        }
    }
    for (size_t g = g0; g < g1; ++g)
        row_lane_store(ops, acc_of(g - g0, 0), nw, g, r0, r1, out, ldo);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

template <KernelForm F>
void q8_0_row_lanes_grouped(const RowLaneF32& act, size_t r0, size_t r1,
                            const QuantizedMatrix<BlockQ8_0>& w, size_t j0, size_t j1, float* out,
                            size_t ldo) {
    row_lane_check(F, act.form(), r0, r1, act.rows());
    const size_t bpr = w.blocks_per_row();
    if (w.cols != act.cols() || j0 > j1 || j1 > w.rows || w.blocks.size() < w.rows * bpr)
        invariant_stop("q8_0_row_lanes: weights and activations do not fit");
    if (w.packed_rows == 0) {
        q8_0_row_lanes<F>(act, r0, r1, w.blocks.data() + j0 * bpr, j1 - j0, out, ldo);
        return;
    }
#if VEMRIX_ROW_LANE_X86
    const row_lane::RowLaneOps& ops = row_lane_ops<F>();
    const size_t g0 = r0 / kRowLanes, g1 = (r1 + kRowLanes - 1) / kRowLanes, ng = g1 - g0;
    const size_t nw = j1 - j0;
    // Sixteen weight rows (one row group) are decoded a chunk of blocks at a
    // time, value-major (row i of value j at dec[16 j + i]); the chunk of
    // every activation group then meets them, eight rows per kernel call.
    constexpr size_t kChunkBlocks = 8;
    constexpr size_t kDecRows = kQ8GroupRows;
    thread_local std::vector<float> dec;
    if (dec.size() < kDecRows * kChunkBlocks * QK8_0) dec.resize(kDecRows * kChunkBlocks * QK8_0);
    const Q8RowLaneSums sums(ng, nw);
    auto acc_of = [&](size_t gi, size_t j) { return sums.at(gi, j); };
    auto whole_group = [&](size_t j) {
        return j % kQ8GroupRows == 0 && j + kQ8GroupRows <= w.packed_rows;
    };
    for (size_t b0 = 0; b0 < bpr; b0 += kChunkBlocks) {
        const size_t nb = std::min(kChunkBlocks, bpr - b0);
        for (size_t js = j0; js < j1;) {
            // Rows js .. je-1: a whole row group, or the rows up to the next
            // group boundary (decoded block by block from either layout).
            const size_t je = std::min(j1, (js / kQ8GroupRows + 1) * kQ8GroupRows);
            const size_t cnt = je - js;
            float* d = dec.data();
            if (whole_group(js)) {
                const uint8_t* grp = q8_group_base(w, js / kQ8GroupRows);
                ops.decode_q8_0_group(grp, bpr, b0, nb, d);
            } else {
                for (size_t i = 0; i < cnt; ++i)
                    for (size_t b = 0; b < nb; ++b) {
                        const BlockQ8_0 blk = q8_0_block_at(w, js + i, b0 + b);
                        const float dd = to_f32(blk.d);
                        for (size_t j = 0; j < QK8_0; ++j)
                            d[(QK8_0 * b + j) * kDecRows + i] = dd * static_cast<float>(blk.qs[j]);
                    }
            }
            // The bytes the next decoding reads, fetched into L2 a little per
            // activation group so that the requests never pile up.
            size_t njs = je, nb0 = b0;
            if (njs >= j1) njs = j0, nb0 = b0 + kChunkBlocks;
            const char* np = nullptr;
            size_t nbytes = 0;
            if (nb0 < bpr && whole_group(njs)) {
                np = reinterpret_cast<const char*>(q8_group_base(w, njs / kQ8GroupRows)) +
                     32 * bpr + 512 * nb0;
                nbytes = std::min(kChunkBlocks, bpr - nb0) * 512;
            }
            for (size_t g = g0; g < g1; ++g) {
                if (np) {
                    const size_t lo = (g - g0) * nbytes / ng / 64 * 64,
                                 hi = (g - g0 + 1) * nbytes / ng;
                    for (size_t off = lo; off < hi; off += 64) __builtin_prefetch(np + off, 0, 2);
                }
                for (size_t w0 = 0; w0 < cnt; w0 += kWeightRows) {
                    const size_t c = std::min(kWeightRows, cnt - w0);
                    const float* rows[kWeightRows];
                    for (size_t r = 0; r < c; ++r) rows[r] = d + w0 + r;
                    ops.q8_0_group(act, g, b0, nb, rows, kDecRows, c,
                                   row_lane::group_halves(g, r0, r1), acc_of(g - g0, js - j0 + w0));
                }
            }
            js = je;
        }
    }
    for (size_t g = g0; g < g1; ++g)
        row_lane_store(ops, acc_of(g - g0, 0), nw, g, r0, r1, out, ldo);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)j0, (void)j1, (void)out, (void)ldo;
#endif
}

#define VEMRIX_Q8_0_ROW_LANE_FORM(F)                                                             \
    template void q8_0_row_lanes<F>(const RowLaneF32&, size_t, size_t, const BlockQ8_0*, size_t, \
                                    float*, size_t);                                             \
    template void q8_0_row_lanes_grouped<F>(const RowLaneF32&, size_t, size_t,                   \
                                            const QuantizedMatrix<BlockQ8_0>&, size_t, size_t,   \
                                            float*, size_t);
VEMRIX_Q8_0_ROW_LANE_FORM(KernelForm::kAvx2)
VEMRIX_Q8_0_ROW_LANE_FORM(KernelForm::kAvx512)
VEMRIX_Q8_0_ROW_LANE_FORM(KernelForm::kAvx512Vnni)
#undef VEMRIX_Q8_0_ROW_LANE_FORM

}  // namespace vemrix

// Block-weight products of many activation rows with one activation row per
// vector lane, in three forms: AVX-512 with VNNI and AVX-512 without it
// (sixteen lanes; one kernel body, the byte products through `vpdpbusd` or
// through `vpmaddubsw` and `vpmaddwd`), and AVX2 (eight lanes, each
// sixteen-row group taken as two halves).
//
// Sixteen activation rows form a group and advance side by side, lane r
// holding row 16g + r, so each weight value is loaded once for all of them and
// a lane never mixes rows: every output keeps the one-row kernels' order and
// value exactly.
// - Q4_K x Q8_K: four 4-bit x 8-bit products per lane at a time (`vpdpbusd`,
//   or `vpmaddubsw` whose 16-bit sums of eight products stay within
//   8 * 15 * 128); each
//   sub-block's integer sum is taken exactly before its scale is applied with
//   a 16-bit multiply-add, so every block sum is the exact 32-bit integer of
//   the scalar form, then scaled in f32 as there.
// - Q6_K x Q8_K: the signed quants q - 32 meet the activations as unsigned
//   bytes y + 128, and the excess returns through a per-block constant of the
//   weights: sum sc * (q - 32) * y = sum sc * (q - 32) * (y + 128)
//   - 128 * sum sc * (q - 32), exact in 32-bit integers as the scalar form's
//   block sum.
// - Q8_0 x f32: per block the 32 products x * (d * q) are added in index
//   order, then the block sums in block order, as the scalar form does.
//
// The activation groups are built once per product; the weight rows are
// decoded eight at a time on the working thread. Each kind's products are its
// *_row_lanes.cpp, its kernels per form its *_row_lanes_avx2-inl.h and
// *_row_lanes_avx512-inl.h (q4_k, q6_k, q8_0).
#pragma once

#include <hwy/aligned_allocator.h>

#include <cstddef>
#include <cstdint>

#include "engine/cpu/kernels/kernel_form.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

inline constexpr size_t kRowLanes = 16;

// True when `form` has row-lane kernels (the x86 forms; not the portable one).
bool row_lane_form_has_kernels(KernelForm form);

// Q8_K activation rows regrouped: lane r of group g is row 16g + r; lanes past
// the last row hold zero blocks.
class RowLaneQ8K {
  public:
    struct alignas(64) Block {
        int32_t q[QK_K / 4][kRowLanes];  // word t = quants 4t .. 4t+3
        float d[kRowLanes];
        // Sums of the 16-value group sums per 32-value sub-block, sub-blocks
        // 2p and 2p+1 as the low and high 16 bits of pair p.
        int32_t pairs[4][kRowLanes];
    };

    // Storage for m rows of bpr blocks, for the kernels of `form` (stops for
    // a form without row-lane kernels); fill every group with build_group.
    RowLaneQ8K(size_t m, size_t bpr, KernelForm form);
    // Group g from rows (m rows of bpr blocks each, row after row).
    void build_group(size_t g, const BlockQ8_K* rows);

    size_t rows() const { return m_; }
    size_t groups() const { return groups_; }
    size_t blocks_per_row() const { return bpr_; }
    KernelForm form() const { return form_; }
    const Block* group(size_t g) const { return data_.get() + g * bpr_; }

  private:
    size_t m_, bpr_, groups_;
    KernelForm form_;
    hwy::AlignedFreeUniquePtr<Block[]> data_;
};

// f32 activation rows regrouped: for the AVX-512 forms value j of group g is
// 16 lanes at group(g) + 16 j; for the AVX2 form each half of eight lanes is
// stored apart, value j of half h at half(g, h) + 8 j, so that a pass over
// one half reads only its own cache lines. Groups and halves start 16 KiB
// past a multiple of the row length, so that the same chunk of every group
// does not fall into the same cache sets. Lanes past the last row are zero.
class RowLaneF32 {
  public:
    RowLaneF32(size_t m, size_t k, KernelForm form);
    // Group g from rows a (row stride lda).
    void build_group(size_t g, const float* a, size_t lda);

    size_t rows() const { return m_; }
    size_t cols() const { return k_; }
    size_t groups() const { return groups_; }
    KernelForm form() const { return form_; }
    const float* group(size_t g) const { return data_.get() + g * group_stride_; }
    // AVX2 layout: the first value of half h (0 or 1) of group g.
    const float* half(size_t g, size_t h) const { return group(g) + h * half_stride_; }

  private:
    // Padding of every half (AVX2) or group (AVX-512), in floats.
    static constexpr size_t kSetShift = 4096;
    size_t m_, k_, groups_, half_stride_, group_stride_;
    KernelForm form_;
    hwy::AlignedFreeUniquePtr<float[]> data_;
};

// The products of one form, reached through the weight kinds' tables
// (kernel_tables.h): out[r * ldo + j] for rows r0 .. r1-1 (at most
// act.rows()) and the nw weight rows of w (act.blocks_per_row() blocks each).
// Each value equals the one-row scalar form of that pair (vec_dot_q4_k_q8_k,
// vec_dot_q6_k_q8_k, matvec_q8_0). Each stops when act was laid out for
// another form.
template <KernelForm F>
void q4_k_row_lanes(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ4_K* w, size_t nw,
                    float* out, size_t ldo);
template <KernelForm F>
void q6_k_row_lanes(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ6_K* w, size_t nw,
                    float* out, size_t ldo);
// Q8_0 weight rows of act.cols() / 32 blocks.
template <KernelForm F>
void q8_0_row_lanes(const RowLaneF32& act, size_t r0, size_t r1, const BlockQ8_0* w, size_t nw,
                    float* out, size_t ldo);
// Weight rows j0 .. j1-1 of w, whichever layout holds them (row groups or
// row order): out[r * ldo + j - j0].
template <KernelForm F>
void q8_0_row_lanes_grouped(const RowLaneF32& act, size_t r0, size_t r1,
                            const QuantizedMatrix<BlockQ8_0>& w, size_t j0, size_t j1, float* out,
                            size_t ldo);

}  // namespace vemrix

// The row-lane activations (RowLaneQ8K, RowLaneF32) every kind's row-lane
// product reads; the products themselves are q4_k_row_lanes.cpp,
// q6_k_row_lanes.cpp and q8_0_row_lanes.cpp.
#include "engine/cpu/kernels/row_lane_kernels.h"

#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/base/cpu_features.h"
#include "engine/base/error.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/kernels/row_lane_parts.h"
#include "engine/tensor/q8_0_row_groups.h"

#if VEMRIX_ROW_LANE_X86
#include <immintrin.h>
#endif

namespace vemrix {

// Off x86 the answer is false for every form, so both activation constructors below stop there.
bool row_lane_form_has_kernels(KernelForm form) {
#if VEMRIX_ROW_LANE_X86
    return form == KernelForm::kAvx2 || form == KernelForm::kAvx512 ||
           form == KernelForm::kAvx512Vnni;
#else
    (void)form;
    return false;
#endif
}

namespace {

// Hands the form back so the check can sit inside a member initializer and stop before any storage
// is allocated.
KernelForm row_lane_checked_form(KernelForm form) {
    if (!row_lane_form_has_kernels(form))
        invariant_stopf("row-lane activations for the {} form, which has no row-lane kernels",
                        kernel_form_name(form));
    return form;
}

}  // namespace

// ------------------------------------------------------------ activations

RowLaneQ8K::RowLaneQ8K(size_t m, size_t bpr, KernelForm form)
    : m_(m),
      bpr_(bpr),
      groups_((m + kRowLanes - 1) / kRowLanes),
      form_(row_lane_checked_form(form)),
      data_(hwy::AllocateAligned<Block>(std::max<size_t>(1, groups_ * bpr))) {}

// `rows` is the start of the whole activation matrix, not of group g. Each group writes only its
// own bpr_ blocks, and the storage starts uninitialized, so every group must be built before it is
// read.
void RowLaneQ8K::build_group(size_t g, const BlockQ8_K* rows) {
    if (g >= groups_) invariant_stop("index out of range: row-lane group");
    Block* out = data_.get() + g * bpr_;
    // The casts through uint16_t keep a negative s0 from spreading its sign into the upper half:
    // s0 = -1, s1 = 2 gives 0x0002FFFF. Two sums of sixteen 8-bit quants stay within 4096 in
    // magnitude, so each half fits.
    auto pack16 = [](int s0, int s1) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s0)) |
                                    (static_cast<uint32_t>(static_cast<uint16_t>(s1)) << 16));
    };
    for (size_t i = 0; i < bpr_; ++i) {
        Block& b = out[i];
        for (size_t lane = 0; lane < kRowLanes; ++lane) {
            const size_t r = g * kRowLanes + lane;
            // With m = 20 there are two groups, and lanes 4 to 15 of the second have no source
            // row; reading one would run past the input.
            if (r >= m_) {
                for (size_t t = 0; t < QK_K / 4; ++t) b.q[t][lane] = 0;
                b.d[lane] = 0.0f;
                for (size_t p = 0; p < 4; ++p) b.pairs[p][lane] = 0;
                continue;
            }
            const BlockQ8_K& src = rows[r * bpr_ + i];
            for (size_t t = 0; t < QK_K / 4; ++t) std::memcpy(&b.q[t][lane], src.qs + 4 * t, 4);
            b.d[lane] = src.d;
            // Pair p = 1 takes bsums 4 + 5 as its low half and 6 + 7 as its high half.
            for (size_t p = 0; p < 4; ++p)
                b.pairs[p][lane] = pack16(src.bsums[4 * p] + src.bsums[4 * p + 1],
                                          src.bsums[4 * p + 2] + src.bsums[4 * p + 3]);
        }
    }
}

// Members initialize in declaration order, so the form is checked while group_stride_ is computed,
// ahead of form_ and the allocation. For k = 1000 a group spans 2 * (8000 + 4096) = 24192 floats
// in the AVX2 layout and 16000 + 4096 = 20096 otherwise.
RowLaneF32::RowLaneF32(size_t m, size_t k, KernelForm form)
    : m_(m),
      k_(k),
      groups_((m + kRowLanes - 1) / kRowLanes),
      half_stride_(k * 8 + kSetShift),
      group_stride_(row_lane_checked_form(form) == KernelForm::kAvx2 ? 2 * half_stride_
                                                                     : k * kRowLanes + kSetShift),
      form_(form),
      data_(hwy::AllocateAligned<float>(std::max<size_t>(1, groups_ * group_stride_))) {}

void RowLaneF32::build_group(size_t g, const float* a, size_t lda) {
    if (g >= groups_) invariant_stop("index out of range: row-lane group");
    float* out = data_.get() + g * group_stride_;
    const bool halves_apart = form_ == KernelForm::kAvx2;
    for (size_t lane = 0; lane < kRowLanes; ++lane) {
        const size_t r = g * kRowLanes + lane;
        // Value j of this lane at o[j * stride].
        float* o = halves_apart ? out + (lane / 8) * half_stride_ + lane % 8 : out + lane;
        // In the AVX2 layout lane 11 starts at half_stride_ + 3 and its values lie 8 floats apart;
        // otherwise it starts at 11 with a step of 16.
        const size_t stride = halves_apart ? 8 : kRowLanes;
        if (r >= m_) {
            for (size_t j = 0; j < k_; ++j) o[j * stride] = 0.0f;
            continue;
        }
        const float* src = a + r * lda;
        for (size_t j = 0; j < k_; ++j) o[j * stride] = src[j];
    }
}

}  // namespace vemrix

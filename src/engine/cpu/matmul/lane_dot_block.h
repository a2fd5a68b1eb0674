// Four-lane dot products of many activation rows with bf16 weight rows at
// once (the multi-row products of bf16 layers).
//
// Every output is the four-lane dot product of lane_dot.h for its pair of
// rows, bit for bit: each output keeps its own four lanes, every lane takes
// its fused multiply-adds in increasing position, and the lanes are reduced
// and the tail added exactly as there. What changes is only how many outputs
// advance together: a register block of activation rows by weight rows, so
// each widened weight value and each activation load serves several
// multiply-adds.
#pragma once

#include <cstddef>

#include "engine/base/half.h"

namespace vemrix {

// out[r * ldo + j] = lane_dot_bf16(x + r * ldx, w + j * ldw, k) for r < m and
// j < n, on the calling thread.
void lane_dot_bf16_block(const float* x, size_t ldx, size_t m, const bf16* w, size_t ldw, size_t n,
                         size_t k, float* out, size_t ldo);

}  // namespace vemrix

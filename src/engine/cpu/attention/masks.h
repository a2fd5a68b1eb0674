// Attention masks: shaping scores before their softmax.
//
// Convention: a mask value blocks a position exactly when it compares equal
// to 0.0 (so -0.0 blocks too; NaN, negative values and fractions do not). A
// blocked score is overwritten with kMaskedScore (-1e9), never added to and
// never set to minus infinity, so a fully blocked row keeps a finite maximum
// and becomes uniform after the softmax.
#pragma once

#include <cstddef>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"

namespace vemrix {

inline constexpr float kMaskedScore = -1e9f;

// Scores [B, H, Q, K], mask [M0, K] with M0 == B or M0 == 1 (broadcast over
// the batch). A mask that does not fit is ignored. Runs on the worker pool.
ArrayF32 apply_attention_mask(ArrayF32 scores, const ArrayF32& mask);

// Scores [B, H, Q, K], a 2-D mask broadcast over the last two axes: its rows
// are Q or 1, its columns K or 1. Anything else is the error "attention mask
// of shape [m0, m1] does not fit scores of shape [B, H, Q, K]" (a decoder
// mask that does not fit is never silently dropped). Runs on the worker pool.
Result<ArrayF32> apply_broadcast_mask(ArrayF32 scores, const ArrayF32& mask);

// Scores [B, H, Q, K], mask exactly [B, K]; otherwise the error
// "Padding mask shape [m0, m1] does not match expected [B, K]". Calling thread.
Result<ArrayF32> apply_padding_mask(ArrayF32 scores, const ArrayF32& mask);

// Blocks key j for query i wherever j > i + past_len, over every batch and head.
void apply_causal_mask(ArrayF32& scores, size_t past_len);

// [q_len, total_len]: 1.0 where j <= (total_len - q_len) + i, else 0.0.
// total_len < q_len stops the operation.
ArrayF32 create_causal_mask(size_t q_len, size_t total_len);

// [rows, cols] of 1.0.
ArrayF32 ones_mask(size_t rows, size_t cols);

}  // namespace vemrix

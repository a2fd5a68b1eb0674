// Scratch arrays of one allocation-free encoder pass, shared by all layers.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/base/ndarray.h"
#include "engine/cpu/feedforward/feed_forward.h"

namespace vemrix {

struct EncoderBuffers {
    ArrayF32 q, k, v;                     // [n, hidden]
    std::optional<ArrayF32> qkv_scratch;  // [n, 3·hidden], fused projections only
    ArrayF32 scores;                      // [B', H, S', S'], grown on demand
    ArrayF32 context;                     // [batch, H, seq, d]
    ArrayF32 attn_output;                 // [n, hidden]
    ArrayF32 ffn_intermediate;            // [n, intermediate]
    ArrayF32 ffn_output;                  // [n, hidden]
    ArrayF32 norm_output;                 // [n, hidden]
    ArrayF32 context_merged;              // [n, hidden]
    ArrayF32 q_heads;                     // [batch, H, seq, d]
    ArrayF32 k_heads_t;                   // [batch, H, d, seq]
    ArrayF32 v_heads;                     // [batch, H, seq, d]
    size_t batch = 0, seq = 0, hidden = 0, num_heads = 0, head_dim = 0, intermediate = 0;
    bool use_fused_qkv = false;

    // Zero-filled arrays for this batch and sequence length; a head count of 0
    // stops with "attempt to divide by zero".
    static EncoderBuffers create(size_t batch, size_t seq, size_t hidden, size_t num_heads,
                                 size_t intermediate, bool use_fused_qkv);

    FeedForwardBuffers feed_forward() const { return {ffn_intermediate, ffn_output}; }
};

}  // namespace vemrix

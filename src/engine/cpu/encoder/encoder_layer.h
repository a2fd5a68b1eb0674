// One transformer layer of the CPU encoder, pre- or post-norm.
#pragma once

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/cpu/encoder/encoder_attention.h"
#include "engine/cpu/encoder/encoder_buffers.h"
#include "engine/cpu/feedforward/feed_forward.h"
#include "engine/cpu/normalization/normalization.h"
#include "engine/positions/rope.h"

namespace vemrix {

struct EncoderLayer;

// A layer's dense f32 weights for packed_gemm_f32 (read in place, see
// pack_encoder_linear).
EncoderPackedWeights pack_encoder_layer(const EncoderLayer& layer);

// a += b over the common prefix of both (standard-layout) arrays; from 16384
// elements on the worker pool.
void residual_add(const ArrayF32& a, const ArrayF32& b);
inline constexpr size_t kResidualParallelThreshold = 16384;

struct EncoderLayer {
    EncoderSelfAttention self_attn;
    FeedForward feed_forward;
    Normalization attn_norm;
    Normalization ffn_norm;

    // Pre-norm: h = x + Attn(Norm1(x)), out = h + FFN(Norm2(h)).
    // Post-norm: h = Norm1(x + Attn(x)), out = Norm2(h + FFN(h)).
    Result<ArrayF32> forward(ArrayF32 hidden, const ArrayF32& mask, const ArrayF32* position_bias,
                             bool is_prenorm, const RoPE* rope) const;
    Result<ArrayF32> forward_postnorm(ArrayF32 hidden, const ArrayF32& mask,
                                      const ArrayF32* position_bias, const RoPE* rope) const;
    // In place on hidden [batch, seq, hidden] (standard layout); the dense
    // products through `packed` (this layer's pack_encoder_layer) where given.
    Status forward_noalloc(const ArrayF32& hidden, const ArrayF32& mask,
                           const ArrayF32* position_bias, bool is_prenorm, const RoPE* rope,
                           EncoderBuffers& buffers,
                           const EncoderPackedWeights* packed = nullptr) const;
};

}  // namespace vemrix

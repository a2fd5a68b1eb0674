// RopeDecoderLayer: the pre-norm block of the Llama-style decoder:
// h = x + attention(norm(x)); out = h + swiglu(norm(h)).
#pragma once

#include <memory>

#include "engine/cpu/decoder/decoder_attention.h"
#include "engine/cpu/feedforward/feed_forward.h"
#include "engine/cpu/normalization/normalization.h"
#include "engine/positions/rope.h"

namespace vemrix {

struct RopeDecoderLayer {
    DecoderAttention self_attn;
    SwiGluFeedForward feed_forward;
    std::shared_ptr<const RoPE> rope;  // the model's one table, shared by every layer
    Normalization attn_norm;
    Normalization ffn_norm;

    // hidden [B, S, H·D]; key/value views of this layer's cache as
    // DecoderAttention::forward takes them. Returns a new [B, S, H·D].
    Result<ArrayF32> forward(const ArrayF32& hidden, const ArrayF32* mask, size_t position_offset,
                             const ArrayF32& k_view, const ArrayF32& v_view) const;
};

}  // namespace vemrix

// DecoderAttention: causal self-attention of the Llama-style decoder with
// rotary positions, grouped key/value heads and a key/value cache filled in
// place through views handed over by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/positions/rope.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/weights/layout.h"
#include "engine/cpu/decoder/layer_loaders.h"

namespace vemrix {

// The head geometry DecoderAttention::create reads from a model's metadata.
struct DecoderAttentionDims {
    size_t hidden_size = 0;
    size_t num_heads = 0;     // query heads
    size_t num_kv_heads = 0;  // key/value heads
};

class DecoderAttention {
  public:
    LinearLayer q_proj;  // hidden -> H·D
    LinearLayer k_proj;  // hidden -> KVH·D
    LinearLayer v_proj;  // hidden -> KVH·D
    LinearLayer o_proj;  // H·D -> hidden
    size_t num_heads = 0;
    size_t num_kv_heads = 0;
    size_t head_dim = 0;
    float scale = 0.0f;  // 1 / sqrt(D)
    // Query and key projections read in a GGUF file's row order (each head's
    // rows interleaved) give their outputs in that order; these are the head
    // sizes whose outputs forward() puts back into checkpoint order, 0 when
    // the projection is in checkpoint order already.
    size_t q_file_order_heads = 0;
    size_t k_file_order_heads = 0;

    // head_dim = hidden_size / num_heads. Zero heads, zero key/value heads
    // and query heads that are not a multiple of the key/value heads are
    // refused ("{} query heads cannot share {} key/value heads").
    static Result<DecoderAttention> from_layers(LinearLayer q, LinearLayer k, LinearLayer v,
                                                LinearLayer o, const DecoderAttentionDims& dims);

    // Loads the four projections of layer `layer` (query, key, value, output
    // in this order; "{}" in every name template becomes the layer index,
    // weight names may carry a fused row range). GGUF query and key rows stay
    // in the file's order, read in place, and their outputs are reordered.
    // The first loading error is returned unchanged.
    static Result<DecoderAttention> create(const LayerLoadContext& ctx,
                                           const DecoderAttentionDims& dims,
                                           const AttentionLayout& layout, uint64_t layer);

    // hidden [B, S, H·D] row-major; key/value views [B, T, KVH·D] over cache
    // positions 0 .. T-1 (T = cached + S); the new tokens' keys (rotated when
    // `rope` is given) and values are written into rows T-S .. T-1 and the
    // result [B, S, H·D] attends causally over all T positions. The optional
    // 2-D mask is broadcast over the scores' last two axes [S, T] (rows S or
    // 1, columns T or 1; a 0.0 blocks the key); one that does not fit is an
    // error. `hidden` is let go once projected: a caller that moves it in
    // frees it then.
    Result<ArrayF32> forward(ArrayF32 hidden, const ArrayF32* mask, const ArrayF32& k_view,
                             const ArrayF32& v_view, size_t position_offset,
                             const RoPE* rope) const;

    // kv [B', T, KVH·D] viewed as [B, T, KVH, D] -> new [B, H, T, D] with
    // query head h reading key/value head h / (H / KVH).
    Result<ArrayF32> repeat_kv(const ArrayF32& kv, size_t batch) const;

  private:
    DecoderAttention(LinearLayer q, LinearLayer k, LinearLayer v, LinearLayer o)
        : q_proj(std::move(q)), k_proj(std::move(k)), v_proj(std::move(v)), o_proj(std::move(o)) {}
};

}  // namespace vemrix

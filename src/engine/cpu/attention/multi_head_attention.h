// MultiHeadAttention: causal self-attention of the GPT-2 decoder over the
// CPU key/value cache. Plain f32 projections stored input-major ([in, out],
// applied as x·W); the new keys and values are returned to the caller, which
// writes them into the cache after the whole layer stack has run.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"

namespace vemrix {

// kv [B, G, T, D] -> [B, G·n_rep, T, D], head g copied into heads
// g·n_rep .. g·n_rep + n_rep - 1 (consecutive query heads share a head).
ArrayF32 repeat_kv_heads(const ArrayF32& kv, size_t n_rep);

class MultiHeadAttention {
  public:
    ArrayF32 q_weight;  // [hidden, H·D]
    ArrayF32 q_bias;    // [H·D] or empty for none
    ArrayF32 k_weight;  // [hidden, G·D]
    ArrayF32 k_bias;
    ArrayF32 v_weight;  // [hidden, G·D]
    ArrayF32 v_bias;
    ArrayF32 o_weight;  // [H·D, hidden]
    ArrayF32 o_bias;
    size_t num_heads = 0;
    size_t num_kv_heads = 0;
    size_t head_dim = 0;
    float scale = 0.0f;

    // head_dim = hidden_size / num_heads, scale = 1 / sqrt(head_dim);
    // num_kv_heads defaults to num_heads. A zero head count, zero key/value
    // heads or query heads that are not a multiple of them are refused.
    static Result<MultiHeadAttention> create(size_t hidden_size, size_t num_heads,
                                             ArrayF32 q_weight, ArrayF32 q_bias, ArrayF32 k_weight,
                                             ArrayF32 k_bias, ArrayF32 v_weight, ArrayF32 v_bias,
                                             ArrayF32 o_weight, ArrayF32 o_bias,
                                             std::optional<size_t> num_kv_heads = std::nullopt);

    struct Output {
        ArrayF32 output;  // [B, S, hidden]
        ArrayF32 new_k;   // [B, S, kv_dim]
        ArrayF32 new_v;   // [B, S, kv_dim]
    };

    // hidden [B, S, hidden]; optional padding mask [B, P + S]; optional past
    // (K, V) views [B, P, kv_dim] (as CpuKVCache::get_layer gives them).
    // Always causal: new token s sees positions 0 .. P + s.
    Result<Output> forward(const ArrayF32& hidden, const ArrayF32* mask,
                           const std::pair<ArrayF32, ArrayF32>* past) const;

    // queries [B, S, H·D], keys and values [B, T, G·D], past length P ->
    // context [B, S, H·D]. Errors: "k and v cache shapes must match",
    // "batch sizes of query and cache must match", "mask batch size does not
    // match input", "mask length does not match total key/value sequence
    // length", and the array library's shape errors.
    Result<ArrayF32> attend(const ArrayF32& q, const ArrayF32& k, const ArrayF32& v,
                            const ArrayF32* mask, size_t past_len) const;

  private:
    MultiHeadAttention() = default;
};

}  // namespace vemrix

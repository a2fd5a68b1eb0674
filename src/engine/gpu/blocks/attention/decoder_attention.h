// Self-attention of one Llama-style decoder layer on the GPU: projections,
// rotary positions on queries and keys, the new keys and values written
// into the cache, then one attention pass of the queries over every cached
// position (grouped-query heads read in place, causal, masked) and the
// output projection. No intermediate grows with the number of cached
// positions.
#pragma once

#include "engine/gpu/blocks/attention/attention.h"
#include "engine/gpu/blocks/cache.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/kernels/flash_attention.h"

namespace vemrix {

class GpuDecoderAttentionOps {
  public:
    static Result<GpuDecoderAttentionOps> create(const std::shared_ptr<WgpuContext>& ctx,
                                                 uint32_t hidden_size, uint32_t num_heads,
                                                 uint32_t num_kv_heads);

    struct Output {
        GpuTensor output;  // [B, S, out]
        GpuTensor k_new;   // rotated keys of the new tokens [B, S, G·D]
        GpuTensor v_new;   // values of the new tokens [B, S, G·D]
    };

    // hidden [B, S, E] (normalised); mask [B or 1, T] with T >= position_offset
    // + S (1.0 attend, 0.0 masked; absent: nothing but the causal part
    // masks); cache_k / cache_v [B, G, capacity, D] or both absent. With a
    // cache the new keys and values are written at position_offset first
    // (writing k_new / v_new again is harmless) and the queries attend over
    // positions 0 .. position_offset + S - 1 of the cache; without one they
    // attend over the new tokens alone. Broken shapes and a cache too short
    // for the new rows stop.
    Output forward(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                   const GpuAttention& weights, const GpuRoPE& rope, const GpuTensor* mask,
                   const GpuTensor* cache_k, const GpuTensor* cache_v, uint32_t position_offset,
                   GpuTensorPool& pool) const;

    const GpuAttentionOps& ops() const { return ops_; }

  private:
    GpuAttentionOps ops_;
    GpuFlashAttention flash_;
    GpuUpdateCache update_;
};

}  // namespace vemrix

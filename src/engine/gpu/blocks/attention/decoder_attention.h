// Self-attention of one Llama-style decoder layer on the GPU in five passes:
// the query, key and value projections side by side in one tensor, one pass
// for their biases, the rotary positions and the write of the new keys and
// values into the cache, one attention pass of the queries over every
// cached position (grouped-query heads read in place, causal, masked), and
// the output projection (with the residual added in the same pass when the
// layer asks). No temporary grows with the number of cached positions.
#pragma once

#include "engine/gpu/blocks/attention/attention.h"
#include "engine/gpu/blocks/qkv_rotary.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/kernels/flash_attention.h"
#include "engine/gpu/kernels/linear.h"

namespace vemrix {

class GpuDecoderAttentionOps {
  public:
    static Result<GpuDecoderAttentionOps> create(const std::shared_ptr<WgpuContext>& ctx,
                                                 uint32_t hidden_size, uint32_t num_heads,
                                                 uint32_t num_kv_heads);

    struct Output {
        GpuTensor output;  // [B, S, out]
        // The rotated keys and values of the new tokens in the cache's
        // layout [B, G, S, D] when no cache was given (with a cache they are
        // in it, and these are empty).
        GpuTensor k_new;
        GpuTensor v_new;
    };

    // hidden [B, S, E] (normalised); mask [B or 1, T] with T >= position_offset
    // + S (1.0 attend, 0.0 masked; absent: nothing but the causal part
    // masks); cache_k / cache_v [B, G, capacity, D] or both absent. With a
    // cache the new keys and values are written at position_offset and the
    // queries attend over positions 0 .. position_offset + S - 1 of the
    // cache; without one they attend over the new tokens alone. Broken
    // shapes and a cache too short for the new rows stop.
    Output forward(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                   const GpuAttention& weights, const GpuRoPE& rope, const GpuTensor* mask,
                   const GpuTensor* cache_k, const GpuTensor* cache_v, uint32_t position_offset,
                   GpuTensorPool& pool) const;

    // The same with the residual added: residual + Attn(hidden), [B, S, E].
    GpuTensor forward_residual(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                               const GpuTensor& residual, const GpuAttention& weights,
                               const GpuRoPE& rope, const GpuTensor* mask, const GpuTensor* cache_k,
                               const GpuTensor* cache_v, uint32_t position_offset,
                               GpuTensorPool& pool) const;

    const GpuAttentionOps& ops() const { return ops_; }

  private:
    // The merged context [B, S, H·D] before the output projection; the new
    // keys and values land in the cache, or in `k_new` / `v_new` without one.
    GpuTensor attend(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                     const GpuAttention& weights, const GpuRoPE& rope, const GpuTensor* mask,
                     const GpuTensor* cache_k, const GpuTensor* cache_v, uint32_t position_offset,
                     GpuTensorPool& pool, GpuTensor* k_new, GpuTensor* v_new) const;

    GpuAttentionOps ops_;
    GpuLinear linear_;
    GpuQkvRotary qkv_;
    GpuFlashAttention flash_;
    GpuAddBias add_bias_;
};

}  // namespace vemrix

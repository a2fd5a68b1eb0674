// Self-attention of one Llama-style decoder layer on the GPU: projections,
// rotary positions on queries and keys, the join of the new keys and values
// with the first `position_offset` cached ones, grouped-query head
// repetition, causal masked softmax, context and output projection.
#pragma once

#include "engine/gpu/blocks/attention/attention.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/kernels/layout/concatenate.h"
#include "engine/gpu/kernels/layout/slice.h"
#include "engine/gpu/kernels/repeat_kv.h"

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

    // hidden [B, S, E] (normalised); mask [B, T] with T = position_offset + S
    // (1.0 attend, 0.0 masked; absent: nothing but the causal part masks);
    // cache_k / cache_v [B, G, capacity, D] or both absent. Records only;
    // the caller writes k_new / v_new into its cache. Broken shapes stop.
    Output forward(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                   const GpuAttention& weights, const GpuRoPE& rope, const GpuTensor* mask,
                   const GpuTensor* cache_k, const GpuTensor* cache_v, uint32_t position_offset,
                   GpuTensorPool& pool) const;

    const GpuAttentionOps& ops() const { return ops_; }

  private:
    GpuAttentionOps ops_;
    GpuRepeatKV repeat_kv_;
    GpuConcatenate concatenate_;
    GpuSlice slice_;
};

}  // namespace vemrix

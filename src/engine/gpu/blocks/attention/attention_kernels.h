// GpuAttentionKernels: the attention kernel set of a GPT-2-style decoder
// layer. Unlike the Llama-style attention, which joins the written part of
// the cache with the new rows, it attends over the whole cache capacity and
// masks the slots not yet written by their logical length: the layer first
// writes the new keys and values (project_kv, then the cache update), then
// attends (attend_with_cache). Without a cache it attends over the new rows
// alone (attend_without_cache). Everything records into the caller's frame;
// intermediates and results come from the frame's pool.
#pragma once

#include <memory>

#include "engine/gpu/blocks/attention/attention.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/kernels/flash_attention.h"

namespace vemrix {

class GpuAttentionKernels {
  public:
    // head_dim = hidden_size / num_heads; scale = 1/sqrt(head_dim). A head
    // count of 0 stops ("attempt to divide by zero").
    static Result<GpuAttentionKernels> create(const std::shared_ptr<WgpuContext>& ctx,
                                              uint32_t hidden_size, uint32_t num_heads,
                                              uint32_t num_kv_heads);

    // The twins of the GpuAttentionOps operations.
    GpuTensor project(wgpu::CommandEncoder encoder, const GpuTensor& input, const GpuTensor& weight,
                      const GpuTensor& bias, GpuTensorPool& pool) const {
        return ops_.project(encoder, input, weight, bias, pool);
    }
    GpuTensor split_heads(wgpu::CommandEncoder encoder, const GpuTensor& input,
                          GpuTensorPool& pool) const {
        return ops_.split_heads(encoder, input, pool);
    }
    GpuTensor merge_heads(wgpu::CommandEncoder encoder, const GpuTensor& input,
                          GpuTensorPool& pool) const {
        return ops_.merge_heads(encoder, input, pool);
    }
    GpuTensor batched_matmul(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                             GpuTensorPool& pool) const {
        return ops_.batched_matmul(encoder, a, b, pool);
    }

    struct KeyValue {
        GpuTensor k;  // [b, s, G·d]
        GpuTensor v;  // [b, s, G·d]
    };
    // Key and value rows of the new tokens of hidden [b, s, k]; with a rotary
    // table the keys are rotated at positions position_offset + i.
    KeyValue project_kv(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                        const GpuAttention& weights, uint32_t position_offset, GpuTensorPool& pool,
                        const GpuRoPE* rope) const;

    // Queries of hidden [b, s, k] over a whole cache layer, viewed as
    // [b·G, L, d]: keys at or past s + position_offset, keys after
    // position_offset + row, and keys whose padding-mask entry ([b or 1, L])
    // is 0.0 are masked. Returns [b, s, o_out]. Stops: "tensor is not rank 3"
    // (hidden, cached keys), a cache whose rows are not b·G, a mask of
    // another width ("Mask and Score physical widths must match").
    GpuTensor attend_with_cache(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                                const GpuTensor& cached_k, const GpuTensor& cached_v,
                                const GpuTensor& padding_mask, const GpuAttention& weights,
                                uint32_t position_offset, GpuTensorPool& pool,
                                const GpuRoPE* rope) const;

    // Queries of hidden [b, s, k] over key and value heads [b, G or H, L, d]
    // (grouped heads are repeated), masked as above with causality as asked.
    GpuTensor attend_without_cache(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                                   const GpuAttention& weights, const GpuTensor& padding_mask,
                                   bool is_causal, const GpuTensor& key_heads,
                                   const GpuTensor& value_heads, uint32_t position_offset,
                                   GpuTensorPool& pool) const;

    const GpuAttentionOps& ops() const { return ops_; }
    uint32_t num_heads() const { return ops_.num_heads(); }
    uint32_t num_kv_heads() const { return ops_.num_kv_heads(); }
    uint32_t head_dim() const { return ops_.head_dim(); }

  private:
    // One attention pass of the query heads [b, H, s, d] over the first
    // key_len rows of keys and values [b, G, L, d] (grouped heads read in
    // place, masked), the context written merged, then projected.
    GpuTensor attend_core(wgpu::CommandEncoder encoder, const GpuTensor& q_heads,
                          const GpuTensor& k, const GpuTensor& v, uint32_t key_len,
                          const GpuTensor& padding_mask, bool is_causal, uint32_t position_offset,
                          const GpuAttention& weights, GpuTensorPool& pool) const;

    GpuAttentionOps ops_;
    GpuFlashAttention flash_;
};

}  // namespace vemrix

// One pre-norm decoder layer on the GPU (Llama-style: RMSNorm, rotary
// grouped-query attention over the KV cache, fused SwiGLU feed-forward):
// out = h + FFN(norm2(h)), h = x + Attn(norm1(x)). Records into the caller's
// frame; the cache length is advanced by the cache's owner after the step.
#pragma once

#include <memory>

#include "engine/gpu/gpu_kv_cache.h"
#include "engine/gpu/normalization.h"
#include "engine/gpu_ops/blocks/attention/decoder_attention.h"
#include "engine/gpu_ops/blocks/ffn_dispatch.h"
#include "engine/gpu_ops/primitives/add/add.h"

namespace vemrix {

class GpuPreNormDecoderLayer {
  public:
    // Compiles the layer's kernels (RMSNorm with `eps` for both norms, fused
    // SwiGLU feed-forward) and takes the weights.
    static Result<GpuPreNormDecoderLayer> new_llama(const std::shared_ptr<WgpuContext>& ctx,
                                                    uint32_t hidden_size, uint32_t num_heads,
                                                    uint32_t num_kv_heads, GpuAttention attention,
                                                    GpuNormalization attention_norm, GpuFFN ffn,
                                                    GpuNormalization ffn_norm, float eps);

    // input [b, s, H] → output [b, s, H]. With a cache, the new keys and
    // values go into slot `layer_index` at `position_offset`; a slot past the
    // cache is an error value (the attention then runs without cached rows).
    Result<GpuTensor> forward_llama(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                    const GpuTensor* mask, size_t layer_index,
                                    size_t position_offset, GpuKVCache* cache,
                                    GpuTensorPool& pool, const GpuRoPE& rope) const;

  private:
    GpuPreNormDecoderLayer(GpuNormalizationKernel attention_norm_kernel,
                           GpuNormalizationKernel ffn_norm_kernel, GpuAttention attention,
                           GpuNormalization attention_norm, GpuFFN ffn, GpuNormalization ffn_norm,
                           GpuDecoderAttentionOps attention_kernels, GpuAdd add,
                           GpuFFNKernels ffn_kernels)
        : attention_norm_kernel_(std::move(attention_norm_kernel)),
          ffn_norm_kernel_(std::move(ffn_norm_kernel)),
          attention_(std::move(attention)),
          attention_norm_(std::move(attention_norm)),
          ffn_(std::move(ffn)),
          ffn_norm_(std::move(ffn_norm)),
          attention_kernels_(std::move(attention_kernels)),
          add_(std::move(add)),
          ffn_kernels_(std::move(ffn_kernels)) {}

    GpuNormalizationKernel attention_norm_kernel_;
    GpuNormalizationKernel ffn_norm_kernel_;
    GpuAttention attention_;
    GpuNormalization attention_norm_;
    GpuFFN ffn_;
    GpuNormalization ffn_norm_;
    GpuDecoderAttentionOps attention_kernels_;
    GpuAdd add_;
    GpuFFNKernels ffn_kernels_;
};

}  // namespace vemrix

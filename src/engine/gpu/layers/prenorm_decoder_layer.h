// One pre-norm decoder layer on the GPU: out = h + FFN(norm2(h)),
// h = x + Attn(norm1(x)). Two variants share the record:
// - Llama-style: RMSNorm, rotary grouped-query attention over the cache in
//   place (the new rows written first), fused SwiGLU, the residual additions
//   done by the output and down projections;
// - GPT-2: LayerNorm and standard feed-forward kernels handed in by the
//   decoder, attention over the whole cache capacity masked by its logical
//   length, written after the cache update.
// Records into the caller's frame; the cache length is advanced by the
// cache's owner after the step, never by a layer.
#pragma once

#include <memory>
#include <variant>

#include "engine/gpu/blocks/attention/attention_kernels.h"
#include "engine/gpu/blocks/attention/decoder_attention.h"
#include "engine/gpu/blocks/ffn_dispatch.h"
#include "engine/gpu/kernels/add/add.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "engine/gpu/layers/normalization.h"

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

    // Takes everything given; compiles the layer's own attention kernel set
    // and add kernels.
    static Result<GpuPreNormDecoderLayer> new_gpt2(
        const std::shared_ptr<WgpuContext>& ctx, GpuAttention attention,
        GpuNormalizationKernel attention_norm_kernel, GpuNormalization attention_norm,
        GpuFFNKernels ffn_kernels, GpuFFN ffn, GpuNormalizationKernel ffn_norm_kernel,
        GpuNormalization ffn_norm, uint32_t hidden_size, uint32_t num_heads, uint32_t num_kv_heads);

    // A layer of the same variant, head layout and epsilons as `model`'s
    // layer, sharing its compiled kernels (the pipelines are reference
    // counted), with the weights given: the layers of one model compile
    // their kernels once.
    static GpuPreNormDecoderLayer sharing_kernels(const GpuPreNormDecoderLayer& model,
                                                  GpuAttention attention,
                                                  GpuNormalization attention_norm, GpuFFN ffn,
                                                  GpuNormalization ffn_norm) {
        return GpuPreNormDecoderLayer(model.attention_norm_kernel_, model.ffn_norm_kernel_,
                                      std::move(attention), std::move(attention_norm),
                                      std::move(ffn), std::move(ffn_norm), model.attention_kernels_,
                                      model.add_, model.ffn_kernels_);
    }

    // input [b, s, H] → output [b, s, H]. With a cache, the new keys and
    // values go into slot `layer_index` at `position_offset`; a slot past the
    // cache is an error value (nothing of the layer is recorded). Ten passes
    // (norm; query, key and value projections; biases, rotation and the
    // cache write; attention; output projection with the residual; norm;
    // gated feed-forward; down projection with the residual), one more with
    // an output bias.
    // Stops on a layer of the GPT-2 variant.
    Result<GpuTensor> forward_llama(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                    const GpuTensor* mask, size_t layer_index,
                                    size_t position_offset, GpuKVCache* cache, GpuTensorPool& pool,
                                    const GpuRoPE& rope) const;

    struct Gpt2Output {
        GpuTensor output;  // [b, s, H]
        GpuTensor new_k;   // [b, s, G·d]
        GpuTensor new_v;   // [b, s, G·d]
    };
    // input [b, s, H]. With a cache the new rows are written at the cache's
    // length (slot `layer_index`, "Layer index {} out of bounds" past the
    // cache), then the queries attend over the whole slot; the mask [1 or b,
    // capacity] marks the positions in use. Without a cache they attend over
    // the new rows, causally. No mask means all ones. Stops on a layer of the
    // Llama-style variant.
    Result<Gpt2Output> forward_gpt2(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                    const GpuTensor* mask, size_t layer_index,
                                    size_t position_offset, GpuKVCache* cache, GpuTensorPool& pool,
                                    const GpuRoPE* rope) const;

    bool is_gpt2() const { return attention_kernels_.index() == 1; }

  private:
    using AttentionKernels = std::variant<GpuDecoderAttentionOps, GpuAttentionKernels>;

    GpuPreNormDecoderLayer(GpuNormalizationKernel attention_norm_kernel,
                           GpuNormalizationKernel ffn_norm_kernel, GpuAttention attention,
                           GpuNormalization attention_norm, GpuFFN ffn, GpuNormalization ffn_norm,
                           AttentionKernels attention_kernels, GpuAdd add,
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
    AttentionKernels attention_kernels_;
    GpuAdd add_;
    GpuFFNKernels ffn_kernels_;
};

}  // namespace vemrix

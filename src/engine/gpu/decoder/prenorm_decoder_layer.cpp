/*
 * Builds and records a transformer layer that normalizes before attention and again before the
 * feed-forward, adding each block's result back to its unnormalized input. Intermediate tensors
 * come from the caller's pool, and the work is recorded into the caller's encoder without being
 * submitted here. Attention reads the cache and hands back the new keys and values, which are then
 * written to it.
 */
#include "engine/gpu/decoder/prenorm_decoder_layer.h"

namespace vemrix {

// The kernels chosen here are fused SwiGLU, so `ffn` must hold `GpuSwiGLUFFN` weights; other
// weights are accepted here but stop in `gpu_ffn_forward`.
Result<GpuPreNormDecoderLayer> GpuPreNormDecoderLayer::new_llama(
    const std::shared_ptr<WgpuContext>& ctx, uint32_t hidden_size, uint32_t num_heads,
    uint32_t num_kv_heads, GpuAttention attention, GpuNormalization attention_norm, GpuFFN ffn,
    GpuNormalization ffn_norm, float eps) {
    VEMRIX_TRY(auto attention_kernels,
               GpuDecoderAttentionOps::create(ctx, hidden_size, num_heads, num_kv_heads));
    VEMRIX_TRY(auto add, GpuAdd::create(ctx));
    VEMRIX_TRY(auto norm1, GpuRMSNorm::create_pipeline(ctx, eps));
    VEMRIX_TRY(auto norm2, GpuRMSNorm::create_pipeline(ctx, eps));
    VEMRIX_TRY(auto fused, GpuFusedSwiGLU::create(ctx));
    return GpuPreNormDecoderLayer(std::move(norm1), std::move(norm2), std::move(attention),
                                  std::move(attention_norm), std::move(ffn), std::move(ffn_norm),
                                  std::move(attention_kernels), std::move(add),
                                  GpuFFNKernels(std::move(fused)));
}

Result<GpuTensor> GpuPreNormDecoderLayer::forward_llama(wgpu::CommandEncoder encoder,
                                                        const GpuTensor& x, const GpuTensor* mask,
                                                        size_t layer_index, size_t position_offset,
                                                        GpuKVCache* cache, GpuTensorPool& pool,
                                                        const GpuRoPE& rope) const {
    GpuTensor xa = pool.get(x.shape());
    GpuNormalization::forward(attention_norm_kernel_, encoder, attention_norm_, x, xa);
    const GpuTensor* cache_k = nullptr;
    const GpuTensor* cache_v = nullptr;
    // A slot past the cache leaves both pointers null, and the error then comes from `update`
    // below.
    if (cache != nullptr && layer_index < cache->num_layers()) {
        cache_k = &cache->k_cache(layer_index);
        cache_v = &cache->v_cache(layer_index);
    }
    VEMRIX_TRY(const uint32_t offset, checked_u32(position_offset, "position offset"));
    auto att = attention_kernels_.forward(encoder, xa, attention_, rope, mask, cache_k, cache_v,
                                          offset, pool);
    // Recorded after the attention, which therefore gets the cache as it was before this step,
    // with the new rows still separate in `att`.
    if (cache != nullptr) {
        VEMRIX_TRY_STATUS(
            cache->update(encoder, layer_index, att.k_new, att.v_new, position_offset));
    }
    GpuTensor h = pool.get(x.shape());
    // Adds the raw `x`, not the normalized `xa`; the residual path must bypass the norm.
    add_.encode(encoder, x, att.output, h);
    GpuTensor xf = pool.get(h.shape());
    GpuNormalization::forward(ffn_norm_kernel_, encoder, ffn_norm_, h, xf);
    if (xf.rank() != 3) invariant_stopf("tensor is not rank 3: {} != 3", xf.rank());
    const size_t b = xf.shape()[0], s = xf.shape()[1], hidden = xf.shape()[2];
    // The SwiGLU feed-forward takes rows without a batch axis: [2, 5, 512] goes in as [10, 512],
    // and the view below restores the three axes for the sum.
    GpuTensor ff2 = pool.get({b * s, hidden});
    VEMRIX_TRY_STATUS(
        gpu_ffn_forward(ffn_kernels_, encoder, ffn_, xf.view({b * s, hidden}), ff2, pool));
    GpuTensor out = pool.get(h.shape());
    add_.encode(encoder, h, ff2.view({b, s, hidden}), out);
    return out;
}

}  // namespace vemrix

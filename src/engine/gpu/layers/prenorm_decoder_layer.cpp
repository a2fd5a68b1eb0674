/*
 * Builds the two variants of the layer and records their forward passes into the caller's command
 * encoder, taking intermediates from the tensor pool. The factory used decides which alternative
 * the attention kernel variant holds, and that in turn decides which forward function accepts the
 * layer. Both forward functions record norm, attention with residual, norm, and feed-forward with
 * residual, in that order. The Llama path hands the cache tensors to the attention step, which
 * writes and reads them together, while the GPT-2 path updates the cache first and attends over it
 * afterwards.
 */
#include "engine/gpu/layers/prenorm_decoder_layer.h"

namespace vemrix {

Result<GpuPreNormDecoderLayer> GpuPreNormDecoderLayer::new_llama(
    const std::shared_ptr<WgpuContext>& ctx, uint32_t hidden_size, uint32_t num_heads,
    uint32_t num_kv_heads, GpuAttention attention, GpuNormalization attention_norm, GpuFFN ffn,
    GpuNormalization ffn_norm, float eps) {
    VEMRIX_TRY(auto attention_kernels,
               GpuDecoderAttentionOps::create(ctx, hidden_size, num_heads, num_kv_heads));
    VEMRIX_TRY(auto add, GpuAdd::create(ctx));
    // Both norms use the same eps but get a kernel each, because forward passes every norm its own
    // kernel member.
    VEMRIX_TRY(auto norm1, GpuRMSNorm::create_pipeline(ctx, eps));
    VEMRIX_TRY(auto norm2, GpuRMSNorm::create_pipeline(ctx, eps));
    VEMRIX_TRY(auto fused, GpuFusedSwiGLU::create(ctx));
    // GpuDecoderAttentionOps is the first alternative of the variant, so is_gpt2(), which tests
    // for index 1, returns false for this layer.
    return GpuPreNormDecoderLayer(std::move(norm1), std::move(norm2), std::move(attention),
                                  std::move(attention_norm), std::move(ffn), std::move(ffn_norm),
                                  AttentionKernels(std::move(attention_kernels)), std::move(add),
                                  GpuFFNKernels(std::move(fused)));
}

Result<GpuTensor> GpuPreNormDecoderLayer::forward_llama(wgpu::CommandEncoder encoder,
                                                        const GpuTensor& x, const GpuTensor* mask,
                                                        size_t layer_index, size_t position_offset,
                                                        GpuKVCache* cache, GpuTensorPool& pool,
                                                        const GpuRoPE& rope) const {
    if (is_gpt2()) invariant_stop("forward_llama called on a GPT-2 layer");
    // The token count comes from shape()[1] and the rows are flattened from three dimensions
    // below, so the rank is settled before anything is recorded.
    if (x.rank() != 3) invariant_stopf("tensor is not rank 3: {} != 3", x.rank());
    const GpuTensor* cache_k = nullptr;
    const GpuTensor* cache_v = nullptr;
    if (cache != nullptr) {
        // A slot past the cache: nothing of the layer is recorded.
        if (layer_index >= cache->num_layers())
            return make_error("Layer index {} out of bounds", layer_index);
        cache_k = &cache->k_cache(layer_index);
        cache_v = &cache->v_cache(layer_index);
        const size_t capacity = cache->capacity(), n = x.shape()[1];
        // The first comparison keeps the subtraction from wrapping in size_t. With capacity 8 and
        // offset 6, n = 2 fits and n = 3 fails; offset 9 already fails on the first test, before 8
        // - 9 is computed.
        if (position_offset > capacity || n > capacity - position_offset)
            return make_error("cache overflow: current_len={}, new_tokens={}, max_len={}",
                              position_offset, n, capacity);
    }
    // The attention step takes a 32-bit offset. Narrowing it before the first pass means a failure
    // leaves the encoder untouched; without a cache this is the only check on the offset.
    VEMRIX_TRY(const uint32_t offset, checked_u32(position_offset, "position offset"));
    const auto* kernels = std::get_if<GpuDecoderAttentionOps>(&attention_kernels_);
    if (kernels == nullptr) invariant_stop("forward_llama called on a GPT-2 layer");
    GpuTensor xa = pool.get(x.shape());
    GpuNormalization::forward(attention_norm_kernel_, encoder, attention_norm_, x, xa);
    // h = x + Attn(norm(x)); the new keys and values go into the cache.
    GpuTensor h = kernels->forward_residual(encoder, xa, x, attention_, rope, mask, cache_k,
                                            cache_v, offset, pool);
    GpuTensor xf = pool.get(h.shape());
    GpuNormalization::forward(ffn_norm_kernel_, encoder, ffn_norm_, h, xf);
    const size_t b = xf.shape()[0], s = xf.shape()[1], hidden = xf.shape()[2];
    GpuTensor out = pool.get(h.shape());
    const auto* gated = std::get_if<GpuSwiGLUFFN>(&ffn_);
    const auto* fused = std::get_if<GpuFusedSwiGLU>(&ffn_kernels_);
    // The fused path needs gated weights as well as the fused kernel. new_llama stores that kernel
    // every time, so the weights given as `ffn` decide; other weights take the general path below
    // with its separate add.
    if (gated != nullptr && fused != nullptr) {
        // out = h + FFN(norm(h)), the residual added by the down projection.
        const GpuTensor h_rows = h.view({b * s, hidden});
        // Batch and sequence collapse into rows: b = 2 and s = 5 give ten rows of width hidden.
        // The result is written through a view, so `out` itself keeps the three-dimensional shape
        // the caller expects.
        VEMRIX_TRY_STATUS(GpuSwiGLUFFN::forward(*fused, encoder, *gated, xf.view({b * s, hidden}),
                                                out.view({b * s, hidden}), pool, &h_rows));
        return out;
    }
    // The general path leaves the residual out, so its rows go to a temporary that is viewed as
    // [b, s, hidden] again to match h in the add.
    GpuTensor ff2 = pool.get({b * s, hidden});
    VEMRIX_TRY_STATUS(
        gpu_ffn_forward(ffn_kernels_, encoder, ffn_, xf.view({b * s, hidden}), ff2, pool));
    add_.encode(encoder, h, ff2.view({b, s, hidden}), out);
    return out;
}

Result<GpuPreNormDecoderLayer> GpuPreNormDecoderLayer::new_gpt2(
    const std::shared_ptr<WgpuContext>& ctx, GpuAttention attention,
    GpuNormalizationKernel attention_norm_kernel, GpuNormalization attention_norm,
    GpuFFNKernels ffn_kernels, GpuFFN ffn, GpuNormalizationKernel ffn_norm_kernel,
    GpuNormalization ffn_norm, uint32_t hidden_size, uint32_t num_heads, uint32_t num_kv_heads) {
    VEMRIX_TRY(GpuAttentionKernels kernels,
               GpuAttention::create_kernels(ctx, hidden_size, num_heads, num_kv_heads));
    VEMRIX_TRY(auto add, GpuAdd::create(ctx));
    // GpuAttentionKernels sits at index 1 of the variant, which makes is_gpt2() true and
    // forward_llama stop on this layer.
    return GpuPreNormDecoderLayer(std::move(attention_norm_kernel), std::move(ffn_norm_kernel),
                                  std::move(attention), std::move(attention_norm), std::move(ffn),
                                  std::move(ffn_norm), AttentionKernels(std::move(kernels)),
                                  std::move(add), std::move(ffn_kernels));
}

Result<GpuPreNormDecoderLayer::Gpt2Output> GpuPreNormDecoderLayer::forward_gpt2(
    wgpu::CommandEncoder encoder, const GpuTensor& x, const GpuTensor* mask, size_t layer_index,
    size_t position_offset, GpuKVCache* cache, GpuTensorPool& pool, const GpuRoPE* rope) const {
    const auto* kernels = std::get_if<GpuAttentionKernels>(&attention_kernels_);
    if (kernels == nullptr) invariant_stop("forward_gpt2 called on a Llama-style layer");
    VEMRIX_TRY(const uint32_t offset, checked_u32(position_offset, "position offset"));
    GpuTensor xa = pool.get(x.shape());
    GpuNormalization::forward(attention_norm_kernel_, encoder, attention_norm_, x, xa);
    // These keys and values are not yet split into heads. They feed the cache update or
    // split_heads, and are moved into the output at the end, so they must stay intact until then.
    auto kv = kernels->project_kv(encoder, xa, attention_, offset, pool, rope);

    // Without a mask every position is in use: ones of the key width.
    GpuTensor ones;
    // `ones` is declared outside the lambda because the returned pointer refers to it and the
    // attention call reads it after the lambda has ended. The data is built on the CPU: b = 2 and
    // width 128 make 256 floats.
    const auto ones_of_width = [&](size_t width) -> Result<const GpuTensor*> {
        const size_t b = x.shape()[0];
        VEMRIX_TRY(ones, GpuTensor::from_slice(x.context(), std::vector<float>(b * width, 1.0f),
                                               {b, width}, "attention mask ones"));
        return &ones;
    };
    GpuTensor att;
    if (cache != nullptr) {
        // The update comes before the slot is read, so the attention sees the new rows too. The
        // write position is the cache's own length; position_offset goes only to the projection
        // and attention calls.
        VEMRIX_TRY_STATUS(cache->update(encoder, layer_index, kv.k, kv.v, cache->seq_length()));
        const GpuTensor& k = cache->k_cache(layer_index);
        const GpuTensor& v = cache->v_cache(layer_index);
        if (k.rank() != 4) invariant_stopf("tensor is not rank 4: {} != 4", k.rank());
        const auto d = k.dims4();
        // Batch and heads merge into one leading dimension without a copy: {2, 4, 128, 64} is
        // viewed as {8, 128, 64}. d[2] is the key width that a default mask must match.
        const GpuTensor k3 = k.view_4d_as_3d(d[0] * d[1], d[2], d[3]);
        const GpuTensor v3 = v.view_4d_as_3d(d[0] * d[1], d[2], d[3]);
        if (mask == nullptr) {
            VEMRIX_TRY(mask, ones_of_width(d[2]));
        }
        att =
            kernels->attend_with_cache(encoder, xa, k3, v3, *mask, attention_, offset, pool, rope);
    } else {
        GpuTensor kh = kernels->split_heads(encoder, kv.k, pool);
        GpuTensor vh = kernels->split_heads(encoder, kv.v, pool);
        if (mask == nullptr) {
            VEMRIX_TRY(mask, ones_of_width(kh.shape()[2]));
        }
        att = kernels->attend_without_cache(encoder, xa, attention_, *mask, true, kh, vh, offset,
                                            pool);
    }
    // Unlike the fused Llama path, each residual is an add pass of its own into another pool
    // tensor: h = x + att here, then out = h + ff.
    GpuTensor h = pool.get(x.shape());
    add_.encode(encoder, x, att, h);
    GpuTensor xf = pool.get(h.shape());
    GpuNormalization::forward(ffn_norm_kernel_, encoder, ffn_norm_, h, xf);
    GpuTensor ff = pool.get(xf.shape());
    VEMRIX_TRY_STATUS(gpu_ffn_forward(ffn_kernels_, encoder, ffn_, xf, ff, pool));
    GpuTensor out = pool.get(h.shape());
    add_.encode(encoder, h, ff, out);
    return Gpt2Output{std::move(out), std::move(kv.k), std::move(kv.v)};
}

}  // namespace vemrix

#include "engine/gpu/encoder/gpu_encoder_layer.h"

#include "engine/models/attention_heads.h"

namespace vemrix {

namespace {

Result<GpuNormalizationKernel> encoder_norm_kernel(const std::shared_ptr<WgpuContext>& ctx,
                                                   bool rms, float eps) {
    if (rms) {
        VEMRIX_TRY(GpuRMSNormKernel k, GpuRMSNorm::create_pipeline(ctx, eps));
        return GpuNormalizationKernel(std::move(k));
    }
    VEMRIX_TRY(GpuLayerNormKernel k, GpuLayerNorm::create_pipeline(ctx, eps));
    return GpuNormalizationKernel(std::move(k));
}

bool encoder_norm_matches(const GpuNormalizationKernel& k, const GpuNormalization& n) {
    return std::holds_alternative<GpuRMSNormKernel>(k.variant()) == n.is_rms_norm();
}

bool encoder_ffn_matches(const GpuFFNKernels& k, const GpuFFN& f) {
    return std::holds_alternative<GpuFusedSwiGLU>(k) == std::holds_alternative<GpuSwiGLUFFN>(f);
}

}  // namespace

Result<std::shared_ptr<const GpuEncoderLayerKernels>> GpuEncoderLayerKernels::create(
    const std::shared_ptr<WgpuContext>& ctx, const ModelMetadata& md, Activation activation,
    bool gated) {
    // The head width is the configuration's when it gives one; an encoder's
    // heads must tile the hidden size exactly.
    VEMRIX_TRY(AttentionHeads heads,
               check_attention_heads(
                   md.hidden_size, md.num_attention_heads, md.num_attention_heads,
                   md.head_dim != 0 ? std::optional<size_t>(md.head_dim) : std::nullopt));
    if (heads.num_heads * heads.head_dim != md.hidden_size)
        return make_error("head width {} with {} heads does not match the hidden size {}",
                          heads.head_dim, heads.num_heads, md.hidden_size);
    VEMRIX_TRY(uint32_t hidden, checked_u32(md.hidden_size, "hidden size"));
    VEMRIX_TRY(uint32_t num_heads, checked_u32(heads.num_heads, "head count"));
    VEMRIX_TRY(GpuAttentionOps attention,
               GpuAttentionOps::create(ctx, hidden, num_heads, num_heads));
    VEMRIX_TRY(GpuNormalizationKernel attention_norm,
               encoder_norm_kernel(ctx, md.use_rms_norm, md.norm_eps));
    VEMRIX_TRY(GpuNormalizationKernel ffn_norm,
               encoder_norm_kernel(ctx, md.use_rms_norm, md.norm_eps));
    std::optional<GpuFFNKernels> ffn;
    if (gated) {
        VEMRIX_TRY(GpuFusedSwiGLU fused, GpuFusedSwiGLU::create(ctx));
        ffn.emplace(std::move(fused));
    } else {
        VEMRIX_TRY(GpuFeedForwardKernels standard,
                   GpuFeedForward::create_pipelines(ctx, activation));
        ffn.emplace(std::move(standard));
    }
    VEMRIX_TRY(GpuAdd add, GpuAdd::create(ctx));
    return std::make_shared<const GpuEncoderLayerKernels>(
        GpuEncoderLayerKernels{std::move(attention), std::move(attention_norm), std::move(ffn_norm),
                               std::move(*ffn), std::move(add)});
}

Result<GpuEncoderLayer> GpuEncoderLayer::create(const std::shared_ptr<WgpuContext>& ctx,
                                                GpuAttention attention,
                                                GpuNormalization attention_norm, GpuFFN ffn,
                                                GpuNormalization ffn_norm, Activation activation,
                                                const ModelMetadata& metadata) {
    ModelMetadata md = metadata;
    md.use_rms_norm = attention_norm.is_rms_norm();
    if (ffn_norm.is_rms_norm() != md.use_rms_norm) return Error("Normalization type mismatch");
    VEMRIX_TRY(auto kernels, GpuEncoderLayerKernels::create(
                                 ctx, md, activation, std::holds_alternative<GpuSwiGLUFFN>(ffn)));
    return with_kernels(std::move(kernels), std::move(attention), std::move(attention_norm),
                        std::move(ffn), std::move(ffn_norm));
}

Result<GpuEncoderLayer> GpuEncoderLayer::with_kernels(
    std::shared_ptr<const GpuEncoderLayerKernels> kernels, GpuAttention attention,
    GpuNormalization attention_norm, GpuFFN ffn, GpuNormalization ffn_norm) {
    if (!kernels) invariant_stop("GpuEncoderLayer needs its kernels");
    if (!encoder_norm_matches(kernels->attention_norm, attention_norm) ||
        !encoder_norm_matches(kernels->ffn_norm, ffn_norm))
        return Error("Normalization type mismatch");
    if (!encoder_ffn_matches(kernels->ffn, ffn)) return Error("FFN type mismatch");
    return GpuEncoderLayer(std::move(kernels), std::move(attention), std::move(attention_norm),
                           std::move(ffn), std::move(ffn_norm));
}

Result<GpuTensor> GpuEncoderLayer::feed_forward(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                                GpuTensorPool& pool) const {
    if (x.rank() != 3) invariant_stopf("tensor is not rank 3: {} != 3", x.rank());
    const size_t b = x.shape()[0], s = x.shape()[1], h = x.shape()[2];
    if (std::holds_alternative<GpuSwiGLUFFN>(ffn_)) {
        // The fused kernels take rows: view the states as [b·s, H] around the call.
        GpuTensor out = pool.get({b * s, h});
        VEMRIX_TRY_STATUS(
            gpu_ffn_forward(kernels_->ffn, encoder, ffn_, x.view({b * s, h}), out, pool));
        return out.view({b, s, h});
    }
    GpuTensor out = pool.get(x.shape());
    VEMRIX_TRY_STATUS(gpu_ffn_forward(kernels_->ffn, encoder, ffn_, x, out, pool));
    return out;
}

Result<GpuTensor> GpuEncoderLayer::forward_prenorm(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                                   const GpuTensor& mask, GpuTensorPool& pool,
                                                   const GpuEncoderPositions& positions) const {
    const GpuEncoderLayerKernels& k = *kernels_;
    GpuTensor xa = pool.get(x.shape());
    GpuNormalization::forward(k.attention_norm, encoder, attention_norm_, x, xa);
    VEMRIX_TRY(GpuTensor att, encoder_self_attention(k.attention, k.add, encoder, xa, attention_,
                                                     mask, positions, pool));
    GpuTensor h = pool.get(x.shape());
    k.add.encode(encoder, x, att, h);
    GpuTensor xf = pool.get(h.shape());
    GpuNormalization::forward(k.ffn_norm, encoder, ffn_norm_, h, xf);
    VEMRIX_TRY(GpuTensor ff, feed_forward(encoder, xf, pool));
    GpuTensor out = pool.get(h.shape());
    k.add.encode(encoder, h, ff, out);
    return out;
}

Result<GpuTensor> GpuEncoderLayer::forward_postnorm(wgpu::CommandEncoder encoder,
                                                    const GpuTensor& x, const GpuTensor& mask,
                                                    GpuTensorPool& pool,
                                                    const GpuEncoderPositions& positions) const {
    const GpuEncoderLayerKernels& k = *kernels_;
    VEMRIX_TRY(GpuTensor att, encoder_self_attention(k.attention, k.add, encoder, x, attention_,
                                                     mask, positions, pool));
    GpuTensor sa = pool.get(x.shape());
    k.add.encode(encoder, x, att, sa);
    GpuTensor h = pool.get(x.shape());
    GpuNormalization::forward(k.attention_norm, encoder, attention_norm_, sa, h);
    VEMRIX_TRY(GpuTensor ff, feed_forward(encoder, h, pool));
    GpuTensor sf = pool.get(h.shape());
    k.add.encode(encoder, h, ff, sf);
    GpuTensor out = pool.get(h.shape());
    GpuNormalization::forward(k.ffn_norm, encoder, ffn_norm_, sf, out);
    return out;
}

}  // namespace vemrix

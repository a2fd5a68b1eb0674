// One transformer layer of the GPU encoder: bidirectional self-attention and
// a feed-forward block, each with a residual connection and a LayerNorm or
// RMSNorm, in pre-norm or post-norm order. A layer records into the caller's
// frame with temporaries from its pool; it never submits or reads back. It
// records in two halves, which a long call may submit apart: the attention
// half over whole sequences, and the feed-forward half, which works on
// every token row alone and so may run over any runs of rows.
#pragma once

#include <memory>

#include "engine/config/model_metadata.h"
#include "engine/config/activation.h"
#include "engine/gpu/blocks/attention/attention.h"
#include "engine/gpu/blocks/ffn_dispatch.h"
#include "engine/gpu/encoder/encoder_attention.h"
#include "engine/gpu/encoder/encoder_kernels.h"
#include "engine/gpu/kernels/add/add.h"
#include "engine/gpu/kernels/bmm.h"
#include "engine/gpu/kernels/layout/reshape.h"
#include "engine/gpu/kernels/linear.h"
#include "engine/gpu/layers/normalization.h"

namespace vemrix {

// The kernels of the fused road: the projections without their biases, the
// head split with biases and rotation and the residual steps that add, bias
// and normalise in one pass (the attention itself is the one-pass kernel
// both roads share).
struct GpuEncoderFusedKernels {
    GpuEncoderKernels encoder;
    GpuLinear linear;

    static Result<GpuEncoderFusedKernels> create(const std::shared_ptr<WgpuContext>& ctx);
};

// The compiled kernels of an encoder layer. Every layer of one model records
// with the same kernels (same head layout, epsilon and activation), so the
// encoder compiles them once and its layers share them.
struct GpuEncoderLayerKernels {
    GpuAttentionOps attention;
    GpuNormalizationKernel attention_norm;
    GpuNormalizationKernel ffn_norm;
    GpuFFNKernels ffn;
    GpuAdd add;
    GpuFlashAttention flash;
    // Present: layers given a stacked query-key-value bias record the fused
    // road (10 passes per post-norm layer with a standard feed-forward, in
    // place of 13).
    std::optional<GpuEncoderFusedKernels> fused;

    // Attention kernels for the metadata's hidden size with its head count
    // as query and key/value heads; both norm kernels RMSNorm when
    // `use_rms_norm`, else LayerNorm, with `norm_eps`; the fused SwiGLU
    // kernels when `gated`, else the standard fc1/fc2 kernels with
    // `activation`; with `fused`, the fused road's kernels too (even head
    // widths only). Compilation errors are returned.
    static Result<std::shared_ptr<const GpuEncoderLayerKernels>> create(
        const std::shared_ptr<WgpuContext>& ctx, const ModelMetadata& metadata,
        Activation activation, bool gated, bool fused = false);
};

// The states between a layer's two halves, [b, s, H] pool tensors: after the
// attention and its residual (and, post-norm, its norm); with the fused
// pre-norm road also their norm, which the same pass wrote.
struct GpuEncoderHalfway {
    GpuTensor states;
    std::optional<GpuTensor> normed;
};

class GpuEncoderLayer {
  public:
    // Compiles the layer's own kernels for its weights: a gated (SwiGLU)
    // feed-forward gets the fused SwiGLU kernels, a standard one fc1/fc2
    // with `activation`; the norm kernels follow the norms' kind.
    static Result<GpuEncoderLayer> create(const std::shared_ptr<WgpuContext>& ctx,
                                          GpuAttention attention, GpuNormalization attention_norm,
                                          GpuFFN ffn, GpuNormalization ffn_norm,
                                          Activation activation, const ModelMetadata& metadata);
    // With kernels compiled before. Kernels that do not match the weights
    // (norm kind, feed-forward kind) are refused with "Normalization type
    // mismatch" or "FFN type mismatch". With fused kernels and the query,
    // key and value biases stacked [3·H], the layer records the fused road
    // (when its norm weights are f32); otherwise the plain one.
    static Result<GpuEncoderLayer> with_kernels(
        std::shared_ptr<const GpuEncoderLayerKernels> kernels, GpuAttention attention,
        GpuNormalization attention_norm, GpuFFN ffn, GpuNormalization ffn_norm,
        std::optional<GpuTensor> stacked_qkv_bias = std::nullopt);

    // out = h + FFN(norm2(h)), h = x + Attn(norm1(x)). input [b, s, H],
    // mask [b, s]; the output is a pool tensor [b, s, H].
    Result<GpuTensor> forward_prenorm(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                      const GpuTensor& mask, GpuTensorPool& pool,
                                      const GpuEncoderPositions& positions = {}) const;
    // out = norm2(h + FFN(h)), h = norm1(x + Attn(x)).
    Result<GpuTensor> forward_postnorm(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                       const GpuTensor& mask, GpuTensorPool& pool,
                                       const GpuEncoderPositions& positions = {}) const;

    // The two halves: forward_prenorm(x) is feed_forward_half(attend(x))
    // with `prenorm` set, forward_postnorm(x) the same without. `attend`:
    // h = x + Attn(norm1(x)) (pre-norm), h = norm1(x + Attn(x)) (post-norm).
    // `feed_forward_half` over the rows of `half` (any [b', s', H] rows of
    // one call's halfway states): h + FFN(norm2(h)), norm2(h + FFN(h)).
    Result<GpuEncoderHalfway> attend(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                     const GpuTensor& mask, GpuTensorPool& pool,
                                     const GpuEncoderPositions& positions, bool prenorm) const;
    Result<GpuTensor> feed_forward_half(wgpu::CommandEncoder encoder, const GpuEncoderHalfway& half,
                                        GpuTensorPool& pool, bool prenorm) const;

    const GpuEncoderLayerKernels& kernels() const { return *kernels_; }
    bool uses_fused_kernels() const { return qkv_bias_.has_value(); }
    const GpuFFN& ffn() const { return ffn_; }
    const GpuNormalization& attention_norm() const { return attention_norm_; }
    const GpuNormalization& ffn_norm() const { return ffn_norm_; }

  private:
    GpuEncoderLayer(std::shared_ptr<const GpuEncoderLayerKernels> kernels, GpuAttention attention,
                    GpuNormalization attention_norm, GpuFFN ffn, GpuNormalization ffn_norm)
        : kernels_(std::move(kernels)),
          attention_(std::move(attention)),
          attention_norm_(std::move(attention_norm)),
          ffn_(std::move(ffn)),
          ffn_norm_(std::move(ffn_norm)) {}

    // The attention of the fused road up to the output projection, without
    // its bias: [b, s, H].
    Result<GpuTensor> fused_attention(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                      const GpuTensor& mask, GpuTensorPool& pool,
                                      const GpuEncoderPositions& positions) const;
    // norm(x + (y + bias)) into `out`, the sum into `sum` when given.
    void fused_residual(wgpu::CommandEncoder encoder, const GpuNormalization& norm,
                        const GpuNormalizationKernel& kernel, const GpuTensor& x,
                        const GpuTensor& y, const GpuTensor* bias, const GpuTensor* sum,
                        const GpuTensor& out) const;

    // The feed-forward over [b, s, H], in runs of rows whose inner rows fit
    // one storage binding.
    Result<GpuTensor> feed_forward(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                   GpuTensorPool& pool) const;
    // The feed-forward over all rows of x at once: the fused SwiGLU path
    // sees the states as [b·s, H].
    Result<GpuTensor> feed_forward_rows(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                        GpuTensorPool& pool) const;

    std::shared_ptr<const GpuEncoderLayerKernels> kernels_;
    GpuAttention attention_;
    GpuNormalization attention_norm_;
    GpuFFN ffn_;
    GpuNormalization ffn_norm_;
    std::optional<GpuTensor> qkv_bias_;  // present: the fused road
};

}  // namespace vemrix

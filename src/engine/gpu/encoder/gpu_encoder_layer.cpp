/*
 * Compiles the kernels an encoder layer needs and records its attention and feed-forward halves
 * into the caller's command encoder. Kernel creation settles norm kind, feed-forward kind and head
 * layout, and with_kernels then checks the weights against them before a layer exists. From there
 * one field steers everything: when qkv_bias_ is set, attend and feed_forward_half take the fused
 * road, otherwise the plain one. Data flows from attend through a GpuEncoderHalfway into
 * feed_forward_half, and both halves must be given the same prenorm flag. Temporaries and results
 * come from the pool passed in, and errors return to the caller through the Result.
 */
#include "engine/gpu/encoder/gpu_encoder_layer.h"

#include <algorithm>

#include "engine/config/attention_heads.h"

namespace vemrix {

namespace {

// The epsilon goes into the pipeline here, and encoder_norm_eps later reads it back from the
// kernel.
Result<GpuNormalizationKernel> encoder_norm_kernel(const std::shared_ptr<WgpuContext>& ctx,
                                                   bool rms, float eps) {
    if (rms) {
        VEMRIX_TRY(GpuRMSNormKernel k, GpuRMSNorm::create_pipeline(ctx, eps));
        return GpuNormalizationKernel(std::move(k));
    }
    VEMRIX_TRY(GpuLayerNormKernel k, GpuLayerNorm::create_pipeline(ctx, eps));
    return GpuNormalizationKernel(std::move(k));
}

// True when both sides are RMSNorm or both are not. Comparing the two answers this way covers
// LayerNorm without naming it.
bool encoder_norm_matches(const GpuNormalizationKernel& k, const GpuNormalization& n) {
    return std::holds_alternative<GpuRMSNormKernel>(k.variant()) == n.is_rms_norm();
}

// Same test as for the norms: the fused SwiGLU kernels go with SwiGLU weights, and any other
// kernel with any other weights.
bool encoder_ffn_matches(const GpuFFNKernels& k, const GpuFFN& f) {
    return std::holds_alternative<GpuFusedSwiGLU>(k) == std::holds_alternative<GpuSwiGLUFFN>(f);
}

// RMSNorm has only a gamma to check, while LayerNorm needs both gamma and beta in f32. A single
// tensor of another type makes the answer false, and with_kernels then keeps the layer on the
// plain road.
bool encoder_norm_is_f32(const GpuNormalization& n) {
    if (const auto* r = std::get_if<GpuRMSNorm>(&n.variant()))
        return r->gamma().dtype() == DType::F32;
    const auto& l = std::get<GpuLayerNorm>(n.variant());
    return l.gamma().dtype() == DType::F32 && l.beta().dtype() == DType::F32;
}

// The fused residual pass takes epsilon as an argument, so it is read from the plain kernel. Both
// roads therefore normalise with the same value.
float encoder_norm_eps(const GpuNormalizationKernel& k) {
    if (const auto* r = std::get_if<GpuRMSNormKernel>(&k.variant())) return r->eps;
    return std::get<GpuLayerNormKernel>(k.variant()).eps;
}

}  // namespace

Result<GpuEncoderFusedKernels> GpuEncoderFusedKernels::create(
    const std::shared_ptr<WgpuContext>& ctx) {
    VEMRIX_TRY(GpuEncoderKernels encoder, GpuEncoderKernels::create(ctx));
    VEMRIX_TRY(GpuLinear linear, GpuLinear::create(ctx));
    return GpuEncoderFusedKernels{std::move(encoder), std::move(linear)};
}

Result<std::shared_ptr<const GpuEncoderLayerKernels>> GpuEncoderLayerKernels::create(
    const std::shared_ptr<WgpuContext>& ctx, const ModelMetadata& md, Activation activation,
    bool gated, bool fused) {
    // The head width is the configuration's when it gives one; an encoder's
    // heads must tile the hidden size exactly.
    VEMRIX_TRY(AttentionHeads heads,
               check_attention_heads(
                   md.hidden_size, md.num_attention_heads, md.num_attention_heads,
                   md.head_dim != 0 ? std::optional<size_t>(md.head_dim) : std::nullopt));
    // For example, hidden size 384 with 12 heads of width 32 gives 12 * 32 = 384 and passes. A
    // configured width of 64 gives 768 and is refused.
    if (heads.num_heads * heads.head_dim != md.hidden_size)
        return make_error("head width {} with {} heads does not match the hidden size {}",
                          heads.head_dim, heads.num_heads, md.hidden_size);
    // The attention kernels take 32-bit sizes, so the size_t values are narrowed with a check
    // instead of a silent cast.
    VEMRIX_TRY(uint32_t hidden, checked_u32(md.hidden_size, "hidden size"));
    VEMRIX_TRY(uint32_t num_heads, checked_u32(heads.num_heads, "head count"));
    VEMRIX_TRY(GpuAttentionOps attention,
               GpuAttentionOps::create(ctx, hidden, num_heads, num_heads));
    VEMRIX_TRY(GpuNormalizationKernel attention_norm,
               encoder_norm_kernel(ctx, md.use_rms_norm, md.norm_eps));
    VEMRIX_TRY(GpuNormalizationKernel ffn_norm,
               encoder_norm_kernel(ctx, md.use_rms_norm, md.norm_eps));
    // Starts empty only because the kind is chosen below. Both branches fill it, so the
    // dereference at the end holds a value.
    std::optional<GpuFFNKernels> ffn;
    if (gated) {
        VEMRIX_TRY(GpuFusedSwiGLU swiglu, GpuFusedSwiGLU::create(ctx));
        ffn.emplace(std::move(swiglu));
    } else {
        VEMRIX_TRY(GpuFeedForwardKernels standard,
                   GpuFeedForward::create_pipelines(ctx, activation));
        ffn.emplace(std::move(standard));
    }
    VEMRIX_TRY(GpuAdd add, GpuAdd::create(ctx));
    VEMRIX_TRY(GpuFlashAttention flash, GpuFlashAttention::create(ctx));
    std::optional<GpuEncoderFusedKernels> fused_kernels;
    // An odd head width is no error here: the fused kernels are just left out and with_kernels
    // falls back to the plain road. Hidden size 384 with 12 heads has width 32 and gets them,
    // while 45 with 3 heads has width 15 and does not. This holds even for a model without
    // rotation.
    if (fused && heads.head_dim % 2 == 0) {
        VEMRIX_TRY(GpuEncoderFusedKernels f, GpuEncoderFusedKernels::create(ctx));
        fused_kernels.emplace(std::move(f));
    }
    return std::make_shared<const GpuEncoderLayerKernels>(GpuEncoderLayerKernels{
        std::move(attention), std::move(attention_norm), std::move(ffn_norm), std::move(*ffn),
        std::move(add), std::move(flash), std::move(fused_kernels)});
}

Result<GpuEncoderLayer> GpuEncoderLayer::create(const std::shared_ptr<WgpuContext>& ctx,
                                                GpuAttention attention,
                                                GpuNormalization attention_norm, GpuFFN ffn,
                                                GpuNormalization ffn_norm, Activation activation,
                                                const ModelMetadata& metadata) {
    // Works on a copy so that the weights, not the metadata's flag, decide the norm kind. The
    // epsilon and head layout still come from the metadata.
    ModelMetadata md = metadata;
    md.use_rms_norm = attention_norm.is_rms_norm();
    // One flag selects both norm kernels, so a layer mixing RMSNorm and LayerNorm cannot be
    // served.
    if (ffn_norm.is_rms_norm() != md.use_rms_norm) return Error("Normalization type mismatch");
    // `fused` keeps its default of false and no stacked bias is passed on, so a layer built
    // through this call records the plain road.
    VEMRIX_TRY(auto kernels, GpuEncoderLayerKernels::create(
                                 ctx, md, activation, std::holds_alternative<GpuSwiGLUFFN>(ffn)));
    return with_kernels(std::move(kernels), std::move(attention), std::move(attention_norm),
                        std::move(ffn), std::move(ffn_norm));
}

Result<GpuEncoderLayer> GpuEncoderLayer::with_kernels(
    std::shared_ptr<const GpuEncoderLayerKernels> kernels, GpuAttention attention,
    GpuNormalization attention_norm, GpuFFN ffn, GpuNormalization ffn_norm,
    std::optional<GpuTensor> stacked_qkv_bias) {
    // Missing kernels are a caller's mistake and stop the program, unlike mismatched weights,
    // which return an error. The test has to come before the dereferences below.
    if (!kernels) invariant_stop("GpuEncoderLayer needs its kernels");
    if (!encoder_norm_matches(kernels->attention_norm, attention_norm) ||
        !encoder_norm_matches(kernels->ffn_norm, ffn_norm))
        return Error("Normalization type mismatch");
    if (!encoder_ffn_matches(kernels->ffn, ffn)) return Error("FFN type mismatch");
    // The stacked bias holds query, key and value biases end to end, so a width of 384 needs a
    // shape of [1152]. The shape is checked even when the layer will end up on the plain road.
    const size_t width = attention.q_weight().shape()[0];
    if (stacked_qkv_bias && stacked_qkv_bias->shape() != std::vector<size_t>{3 * width})
        return make_error("stacked QKV bias is {}, expected [{}]",
                          format_shape(stacked_qkv_bias->shape()), 3 * width);
    // Must be worked out before the constructor call, which moves the kernels and both norms away.
    const bool fused = kernels->fused && stacked_qkv_bias && encoder_norm_is_f32(attention_norm) &&
                       encoder_norm_is_f32(ffn_norm);
    GpuEncoderLayer layer(std::move(kernels), std::move(attention), std::move(attention_norm),
                          std::move(ffn), std::move(ffn_norm));
    // Setting this field is what switches the layer to the fused road, and it implies that
    // kernels_->fused is present. Otherwise the stacked tensor is dropped.
    if (fused) layer.qkv_bias_ = std::move(stacked_qkv_bias);
    return layer;
}

Result<GpuTensor> GpuEncoderLayer::feed_forward_rows(wgpu::CommandEncoder encoder,
                                                     const GpuTensor& x,
                                                     GpuTensorPool& pool) const {
    // Needs a rank 3 input, which feed_forward has checked before it calls this.
    const size_t b = x.shape()[0], s = x.shape()[1], h = x.shape()[2];
    if (std::holds_alternative<GpuSwiGLUFFN>(ffn_)) {
        // The fused kernels take rows: view the states as [b·s, H] around the call.
        GpuTensor out = pool.get({b * s, h});
        // With b = 2, s = 5 and H = 384 the kernels see [10, 384]. Only the shape changes, no data
        // is copied, and the result is viewed back as [2, 5, 384].
        VEMRIX_TRY_STATUS(
            gpu_ffn_forward(kernels_->ffn, encoder, ffn_, x.view({b * s, h}), out, pool));
        return out.view({b, s, h});
    }
    GpuTensor out = pool.get(x.shape());
    VEMRIX_TRY_STATUS(gpu_ffn_forward(kernels_->ffn, encoder, ffn_, x, out, pool));
    return out;
}

Result<GpuTensor> GpuEncoderLayer::feed_forward(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                                GpuTensorPool& pool) const {
    if (x.rank() != 3) invariant_stopf("tensor is not rank 3: {} != 3", x.rank());
    const size_t b = x.shape()[0], s = x.shape()[1], h = x.shape()[2];
    // The inner rows are the widest temporary of a layer: when the rows of
    // the whole batch would not fit one binding, they run in runs of rows
    // that do, copied out of the input and back into the output.
    const size_t rows = b * s;
    // Bytes of the widest row, at 4 bytes per value: either the state itself or the inner row,
    // whichever is larger.
    const uint64_t widest = uint64_t{4} * std::max(h, gpu_ffn_inner_width(ffn_));
    // With a binding limit of 134217728 bytes and an inner width of 4096, a row takes 16384 bytes
    // and 8192 rows fit. The floor of 1 keeps the loop below advancing when even one row exceeds
    // the limit.
    const size_t per =
        static_cast<size_t>(std::max<uint64_t>(1, x.context()->storage_binding_limit() / widest));
    // The usual case, which spares the copies in and out.
    if (rows <= per) return feed_forward_rows(encoder, x, pool);
    GpuTensor out = pool.get({b, s, h});
    const wgpu::Api& a = wgpu::api();
    const uint64_t row_bytes = uint64_t{4} * h;
    // With 20000 rows and 8192 per run, the runs hold 8192, 8192 and 3616 rows. A run may start or
    // end in the middle of a sequence, since no row depends on another.
    for (size_t r0 = 0; r0 < rows; r0 += per) {
        const size_t n = std::min(per, rows - r0);
        GpuTensor in = pool.get({1, n, h});
        // Buffer copies are recorded on the command encoder itself, so no pass may be open at this
        // point. The offsets count 4 bytes per value, so the states must be f32. Recorded order
        // matters: copy in, compute, copy out.
        a.commandEncoderCopyBufferToBuffer(encoder, x.buffer(), r0 * row_bytes, in.buffer(), 0,
                                           n * row_bytes);
        VEMRIX_TRY(GpuTensor part, feed_forward_rows(encoder, in, pool));
        a.commandEncoderCopyBufferToBuffer(encoder, part.buffer(), 0, out.buffer(), r0 * row_bytes,
                                           n * row_bytes);
    }
    return out;
}

Result<GpuTensor> GpuEncoderLayer::fused_attention(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                                   const GpuTensor& mask, GpuTensorPool& pool,
                                                   const GpuEncoderPositions& positions) const {
    // Safe to dereference only because attend calls this when qkv_bias_ is set, which with_kernels
    // allows only with fused kernels.
    const GpuEncoderFusedKernels& f = *kernels_->fused;
    if (x.rank() != 3) invariant_stopf("tensor is not rank 3: {} != 3", x.rank());
    const size_t b = x.shape()[0], s = x.shape()[1], w = x.shape()[2];
    const size_t heads = kernels_->attention.num_heads(), d = kernels_->attention.head_dim();
    // Rotation asked for without the table would otherwise go unapplied without notice, since a
    // null table means no rotation further down.
    if (positions.rope != nullptr && positions.rotary_table == nullptr)
        invariant_stop("the fused road rotates with the rotary table");
    // Positions start at 0, so a sequence exactly as long as the table still fits.
    if (positions.rotary_table != nullptr && s > positions.rotary_table->shape()[0])
        return make_error("RoPE positions 0..{} exceed the {} positions of the tables", s,
                          positions.rotary_table->shape()[0]);
    const GpuTensor rows = x.view({b * s, w});
    GpuTensor q = pool.get({b * s, heads * d});
    GpuTensor k = pool.get({b * s, heads * d});
    GpuTensor v = pool.get({b * s, heads * d});
    // These three projections leave out the biases. split_qkv adds them from the stacked tensor in
    // the same pass that splits the heads.
    VEMRIX_TRY_STATUS(f.linear.encode(encoder, rows, attention_.q_weight(), q));
    VEMRIX_TRY_STATUS(f.linear.encode(encoder, rows, attention_.k_weight(), k));
    VEMRIX_TRY_STATUS(f.linear.encode(encoder, rows, attention_.v_weight(), v));
    GpuTensor qh = pool.get({b, heads, s, d});
    GpuTensor kh = pool.get({b, heads, s, d});
    GpuTensor vh = pool.get({b, heads, s, d});
    // Positions 0 .. s - 1: the table's first row range holds them when the
    // table is held as row ranges.
    const GpuTensor* table = positions.rotary_table;
    // Declared outside the branch because `table` may point to it until split_qkv has been
    // recorded.
    GpuTensor first_rows;
    if (table != nullptr && table->is_row_split()) {
        first_rows = table->row_chunks().front().tensor;
        // The check above covers the whole table, but only the first range is bound. With 8192
        // positions held in ranges of 4096, a sequence of 5000 passes there and is refused here.
        if (first_rows.shape()[0] < s)
            return make_error("RoPE positions 0..{} exceed the first {} rows of the tables", s,
                              first_rows.shape()[0]);
        table = &first_rows;
    }
    // Takes the [b·s, heads·d] rows to [b, heads, s, d], adding the biases and, with a non-null
    // table, rotating by position.
    f.encoder.split_qkv(encoder, q, k, v, *qkv_bias_, table, qh, kh, vh);
    const AttentionStrides hs = AttentionStrides::heads_major(heads, s, d);
    GpuTensor merged =
        encoder_attend_heads(kernels_->flash, encoder, qh, hs, kh, hs, vh, hs, b, heads, s, d,
                             kernels_->attention.scale(), mask, positions.score_bias, pool);
    GpuTensor y = pool.get({b * s, w});
    // The output bias is still missing from this result. The caller has to hand it to
    // fused_residual, as attend does with o_bias.
    VEMRIX_TRY_STATUS(
        f.linear.encode(encoder, merged.view({b * s, heads * d}), attention_.o_weight(), y));
    return y.view({b, s, w});
}

void GpuEncoderLayer::fused_residual(wgpu::CommandEncoder encoder, const GpuNormalization& norm,
                                     const GpuNormalizationKernel& kernel, const GpuTensor& x,
                                     const GpuTensor& y, const GpuTensor* bias,
                                     const GpuTensor* sum, const GpuTensor& out) const {
    // `norm` and `kernel` must belong together: the weights come from the first and the epsilon
    // from the second.
    const float eps = encoder_norm_eps(kernel);
    if (const auto* r = std::get_if<GpuRMSNorm>(&norm.variant())) {
        // RMSNorm has no beta, so null is passed in its place. A null `bias` or `sum` is passed
        // through in the same way.
        kernels_->fused->encoder.residual_norm(encoder, x, y, bias, r->gamma(), nullptr, eps, sum,
                                               out);
        return;
    }
    const auto& l = std::get<GpuLayerNorm>(norm.variant());
    kernels_->fused->encoder.residual_norm(encoder, x, y, bias, l.gamma(), &l.beta(), eps, sum,
                                           out);
}

Result<GpuTensor> GpuEncoderLayer::forward_prenorm(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                                   const GpuTensor& mask, GpuTensorPool& pool,
                                                   const GpuEncoderPositions& positions) const {
    // Records both halves back to back into one encoder. A caller that wants to submit them apart
    // calls attend and feed_forward_half itself.
    VEMRIX_TRY(GpuEncoderHalfway half, attend(encoder, x, mask, pool, positions, true));
    return feed_forward_half(encoder, half, pool, true);
}

Result<GpuTensor> GpuEncoderLayer::forward_postnorm(wgpu::CommandEncoder encoder,
                                                    const GpuTensor& x, const GpuTensor& mask,
                                                    GpuTensorPool& pool,
                                                    const GpuEncoderPositions& positions) const {
    VEMRIX_TRY(GpuEncoderHalfway half, attend(encoder, x, mask, pool, positions, false));
    return feed_forward_half(encoder, half, pool, false);
}

Result<GpuEncoderHalfway> GpuEncoderLayer::attend(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                                  const GpuTensor& mask, GpuTensorPool& pool,
                                                  const GpuEncoderPositions& positions,
                                                  bool prenorm) const {
    const GpuEncoderLayerKernels& k = *kernels_;
    // Fused pre-norm: the attention norm runs first as its own pass, but the feed-forward norm
    // moves forward into this half.
    if (qkv_bias_ && prenorm) {
        GpuTensor xa = pool.get(x.shape());
        GpuNormalization::forward(k.attention_norm, encoder, attention_norm_, x, xa);
        VEMRIX_TRY(GpuTensor y, fused_attention(encoder, xa, mask, pool, positions));
        GpuTensor h = pool.get(x.shape());
        GpuTensor xf = pool.get(x.shape());
        // Uses ffn_norm_, not attention_norm_: one pass writes the residual sum x + y + bias to
        // `h` and its norm to `xf`. The second half needs both, `xf` as the feed-forward input and
        // `h` for its own residual.
        fused_residual(encoder, ffn_norm_, k.ffn_norm, x, y, &attention_.o_bias(), &h, xf);
        return GpuEncoderHalfway{std::move(h), std::move(xf)};
    }
    if (qkv_bias_) {
        VEMRIX_TRY(GpuTensor y, fused_attention(encoder, x, mask, pool, positions));
        GpuTensor h = pool.get(x.shape());
        // Fused post-norm: add, bias and norm take one pass. Nothing later needs the sum before
        // the norm, so none is asked for.
        fused_residual(encoder, attention_norm_, k.attention_norm, x, y, &attention_.o_bias(),
                       nullptr, h);
        return GpuEncoderHalfway{std::move(h), std::nullopt};
    }
    // Plain pre-norm: the second half computes the feed-forward norm itself, so no normed states
    // are carried over.
    if (prenorm) {
        GpuTensor xa = pool.get(x.shape());
        GpuNormalization::forward(k.attention_norm, encoder, attention_norm_, x, xa);
        VEMRIX_TRY(GpuTensor att, encoder_self_attention(k.attention, k.flash, encoder, xa,
                                                         attention_, mask, positions, pool));
        GpuTensor h = pool.get(x.shape());
        k.add.encode(encoder, x, att, h);
        return GpuEncoderHalfway{std::move(h), std::nullopt};
    }
    // Plain post-norm: the sum needs a tensor of its own because the norm reads it in a separate
    // pass.
    VEMRIX_TRY(GpuTensor att, encoder_self_attention(k.attention, k.flash, encoder, x, attention_,
                                                     mask, positions, pool));
    GpuTensor sa = pool.get(x.shape());
    k.add.encode(encoder, x, att, sa);
    GpuTensor h = pool.get(x.shape());
    GpuNormalization::forward(k.attention_norm, encoder, attention_norm_, sa, h);
    return GpuEncoderHalfway{std::move(h), std::nullopt};
}

Result<GpuTensor> GpuEncoderLayer::feed_forward_half(wgpu::CommandEncoder encoder,
                                                     const GpuEncoderHalfway& half,
                                                     GpuTensorPool& pool, bool prenorm) const {
    const GpuEncoderLayerKernels& k = *kernels_;
    const GpuTensor& h = half.states;
    if (qkv_bias_ && prenorm) {
        // Halfway states from a post-norm attend lack this tensor and stop here. A caller that
        // cuts the states into runs of rows must cut the normed ones at the same rows.
        if (!half.normed) invariant_stop("the fused pre-norm road carries the normed states");
        VEMRIX_TRY(GpuTensor ff, feed_forward(encoder, *half.normed, pool));
        GpuTensor out = pool.get(h.shape());
        // The residual adds the states from before the norm, while the feed-forward ran on the
        // normed ones.
        k.add.encode(encoder, h, ff, out);
        return out;
    }
    if (qkv_bias_) {
        VEMRIX_TRY(GpuTensor ff, feed_forward(encoder, h, pool));
        GpuTensor out = pool.get(h.shape());
        // No bias is handed over, unlike after the attention, and the sum is not kept because the
        // normed result is the layer's output.
        fused_residual(encoder, ffn_norm_, k.ffn_norm, h, ff, nullptr, nullptr, out);
        return out;
    }
    // On the plain road nothing checks that attend ran with the same flag. A mismatch would apply
    // the norms in the wrong places without an error.
    if (prenorm) {
        GpuTensor xf = pool.get(h.shape());
        GpuNormalization::forward(k.ffn_norm, encoder, ffn_norm_, h, xf);
        VEMRIX_TRY(GpuTensor ff, feed_forward(encoder, xf, pool));
        GpuTensor out = pool.get(h.shape());
        k.add.encode(encoder, h, ff, out);
        return out;
    }
    // Plain post-norm: feed-forward on the states as they are, then the residual, then the norm
    // last.
    VEMRIX_TRY(GpuTensor ff, feed_forward(encoder, h, pool));
    GpuTensor sf = pool.get(h.shape());
    k.add.encode(encoder, h, ff, sf);
    GpuTensor out = pool.get(h.shape());
    GpuNormalization::forward(k.ffn_norm, encoder, ffn_norm_, sf, out);
    return out;
}

}  // namespace vemrix

/*
 * Records decoder self-attention with queries, keys and values projected side by side into one
 * wide tensor. attend() fills that tensor column range by column range, then one pass applies the
 * bias and rotation and places the queries, keys and values where the attention pass reads them.
 * Keys and values go into the given cache or, without one, into fresh pool tensors. The context
 * comes back unprojected: forward() applies the output projection and also hands out the new keys
 * and values, while forward_residual() includes the residual in that projection.
 */
#include "engine/gpu/blocks/attention/decoder_attention.h"

namespace vemrix {

Result<GpuDecoderAttentionOps> GpuDecoderAttentionOps::create(
    const std::shared_ptr<WgpuContext>& ctx, uint32_t hidden_size, uint32_t num_heads,
    uint32_t num_kv_heads) {
    GpuDecoderAttentionOps d;
    // Supplies the head counts, the scale and the output projection of forward(). The other
    // kernels serve the combined path in attend().
    VEMRIX_TRY(d.ops_, GpuAttentionOps::create(ctx, hidden_size, num_heads, num_kv_heads));
    VEMRIX_TRY(d.linear_, GpuLinear::create(ctx));
    VEMRIX_TRY(d.qkv_, GpuQkvRotary::create(ctx));
    VEMRIX_TRY(d.flash_, GpuFlashAttention::create(ctx));
    VEMRIX_TRY(d.add_bias_, GpuAddBias::create(ctx));
    return d;
}

GpuTensor GpuDecoderAttentionOps::attend(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                                         const GpuAttention& w, const GpuRoPE& rope,
                                         const GpuTensor* mask, const GpuTensor* cache_k,
                                         const GpuTensor* cache_v, uint32_t position_offset,
                                         GpuTensorPool& pool, GpuTensor* k_new,
                                         GpuTensor* v_new) const {
    // Keys and values are written and read with the same row index and layout, so a cache for just
    // one of them cannot work.
    if ((cache_k == nullptr) != (cache_v == nullptr))
        invariant_stop("decoder attention needs both cached keys and values or neither");
    const auto stop_on = [](const Status& st) {
        if (!st.ok()) invariant_stop(st.error().to_string());
    };
    const auto x = hidden.dims3();  // [B, S, E]
    const size_t b = x[0], s = x[1], heads = ops_.num_heads(), g = ops_.num_kv_heads();
    if (heads == 0 || g == 0 || w.q_weight().rank() != 2 || w.k_weight().rank() != 2)
        invariant_stop("decoder attention weights must be 2D");
    const size_t q_rows = w.q_weight().shape()[0];
    // Cross-multiplying compares the head sizes without a second division. With 768 query rows, 12
    // heads and 4 key-value heads, 256 key rows pass because 256 · 12 = 768 · 4.
    if (q_rows % heads != 0 || w.k_weight().shape()[0] * heads != q_rows * g ||
        w.v_weight().shape() != w.k_weight().shape())
        invariant_stopf("projections of {}, {} and {} rows do not hold {} and {} heads", q_rows,
                        w.k_weight().shape()[0], w.v_weight().shape()[0], heads, g);
    // Continuing those numbers, d is 64 and the width is (12 + 8) · 64 = 1280. Queries start at
    // column 0, keys at 768 and values at 1024.
    const size_t d = q_rows / heads, width = (heads + 2 * g) * d;
    // Queries, keys and values side by side in one tensor.
    const GpuTensor rows = hidden.view({b * s, x[2]});
    GpuTensor qkv = pool.get({b * s, width});
    const uint32_t w32 = static_cast<uint32_t>(width);
    stop_on(linear_.encode_columns(encoder, rows, w.q_weight(), qkv, w32, 0, nullptr));
    stop_on(linear_.encode_columns(encoder, rows, w.k_weight(), qkv, w32,
                                   static_cast<uint32_t>(heads * d), nullptr));
    stop_on(linear_.encode_columns(encoder, rows, w.v_weight(), qkv, w32,
                                   static_cast<uint32_t>((heads + g) * d), nullptr));
    GpuTensor q = pool.get({b, s, heads * d});
    GpuTensor kc, vc;
    size_t write = 0;
    if (cache_k != nullptr) {
        kc = *cache_k;
        vc = *cache_v;
        // New rows land behind the ones already cached, so the cache needs room for
        // position_offset + s rows.
        write = position_offset;
    } else {
        kc = pool.get({b, g, s, d});
        vc = pool.get({b, g, s, d});
        // Handed out only when no cache was given. With a cache the caller's pointers are left
        // untouched, as the new rows are in the cache itself.
        if (k_new != nullptr) *k_new = kc;
        if (v_new != nullptr) *v_new = vc;
    }
    // The stacked bias has the same query, key, value order and total length as the columns of
    // qkv. It is null when the model gave none of the three.
    const GpuTensor* bias = w.stacked_qkv_bias() ? &*w.stacked_qkv_bias() : nullptr;
    // Rotation uses position_offset even without a cache, whereas the row written to is then 0.
    // This pass must be recorded before the attention pass, which reads q, kc and vc.
    stop_on(qkv_.encode(encoder, qkv, bias, rope, b, s, heads, g, d, position_offset, write, q, kc,
                        vc));
    const auto c = kc.dims4();  // [B, G, rows, D]
    AttentionProblem p;
    p.batch = static_cast<uint32_t>(b);
    p.heads = static_cast<uint32_t>(heads);
    p.kv_heads = static_cast<uint32_t>(g);
    p.q_len = static_cast<uint32_t>(s);
    p.head_dim = static_cast<uint32_t>(d);
    // Key count and causal offset follow the write row, not the token position. For offset 5 and 3
    // new rows, a cache gives 8 keys and offset 5; without a cache there are 3 keys starting at
    // row 0, so the offset must be 0.
    p.key_len = static_cast<uint32_t>(write + s);
    p.causal = true;
    p.position_offset = static_cast<uint32_t>(write);
    p.scale = ops_.scale();
    GpuTensor context = pool.get({b, s, heads * d});
    const AttentionStrides rows_layout = AttentionStrides::rows_major(heads, s, d);
    // c[2] is the cache capacity, or s for fresh tensors, so the head stride stays right while the
    // cache is partly filled.
    const AttentionStrides cache_layout = AttentionStrides::heads_major(c[1], c[2], c[3]);
    flash_.encode(encoder, p, q, rows_layout, kc, cache_layout, vc, cache_layout, mask, nullptr, 0,
                  context, rows_layout);
    return context;
}

GpuDecoderAttentionOps::Output GpuDecoderAttentionOps::forward(
    wgpu::CommandEncoder encoder, const GpuTensor& hidden, const GpuAttention& w,
    const GpuRoPE& rope, const GpuTensor* mask, const GpuTensor* cache_k, const GpuTensor* cache_v,
    uint32_t position_offset, GpuTensorPool& pool) const {
    Output out;
    // k_new and v_new are filled only when no cache is passed; otherwise they keep their default
    // state.
    GpuTensor context = attend(encoder, hidden, w, rope, mask, cache_k, cache_v, position_offset,
                               pool, &out.k_new, &out.v_new);
    out.output = ops_.project(encoder, context, w.o_weight(), w.o_bias(), pool);
    return out;
}

GpuTensor GpuDecoderAttentionOps::forward_residual(
    wgpu::CommandEncoder encoder, const GpuTensor& hidden, const GpuTensor& residual,
    const GpuAttention& w, const GpuRoPE& rope, const GpuTensor* mask, const GpuTensor* cache_k,
    const GpuTensor* cache_v, uint32_t position_offset, GpuTensorPool& pool) const {
    GpuTensor context = attend(encoder, hidden, w, rope, mask, cache_k, cache_v, position_offset,
                               pool, nullptr, nullptr);
    const auto x = residual.dims3();
    const size_t n = x[0] * x[1];
    // The output takes the residual's shape, so the output projection must produce x[2] columns
    // and the residual must have as many rows as the context.
    GpuTensor out = pool.get(residual.shape());
    const Status st =
        linear_.encode_residual(encoder, context.view({n, context.shape()[2]}), w.o_weight(),
                                residual.view({n, x[2]}), out.view({n, x[2]}));
    if (!st.ok()) invariant_stop(st.error().to_string());
    // An absent bias is stored as zeros, so skipping it saves a pass without changing the result.
    // Adding it after the residual gives the same sum, up to rounding, as adding it before.
    if (!w.has_o_bias()) return out;
    GpuTensor biased = pool.get(residual.shape());
    add_bias_.encode(encoder, out.view({n, x[2]}), w.o_bias(), biased.view({n, x[2]}));
    return biased;
}

}  // namespace vemrix

#include "engine/gpu/blocks/attention/decoder_attention.h"

namespace vemrix {

Result<GpuDecoderAttentionOps> GpuDecoderAttentionOps::create(
    const std::shared_ptr<WgpuContext>& ctx, uint32_t hidden_size, uint32_t num_heads,
    uint32_t num_kv_heads) {
    GpuDecoderAttentionOps d;
    VEMRIX_TRY(d.ops_, GpuAttentionOps::create(ctx, hidden_size, num_heads, num_kv_heads));
    VEMRIX_TRY(d.flash_, GpuFlashAttention::create(ctx));
    VEMRIX_TRY(d.update_, GpuUpdateCache::create(ctx));
    return d;
}

GpuDecoderAttentionOps::Output GpuDecoderAttentionOps::forward(
    wgpu::CommandEncoder encoder, const GpuTensor& hidden, const GpuAttention& w,
    const GpuRoPE& rope, const GpuTensor* mask, const GpuTensor* cache_k,
    const GpuTensor* cache_v, uint32_t position_offset, GpuTensorPool& pool) const {
    if ((cache_k == nullptr) != (cache_v == nullptr))
        invariant_stop("decoder attention needs both cached keys and values or neither");
    const auto stop_on = [](const Status& st) {
        if (!st.ok()) invariant_stop(st.error().to_string());
    };
    GpuTensor q = ops_.project(encoder, hidden, w.q_weight(), w.q_bias(), pool);
    GpuTensor k = ops_.project(encoder, hidden, w.k_weight(), w.k_bias(), pool);
    GpuTensor v = ops_.project(encoder, hidden, w.v_weight(), w.v_bias(), pool);
    GpuTensor qh = ops_.split_heads(encoder, q, pool);
    GpuTensor kh = ops_.split_heads(encoder, k, pool);
    GpuTensor q_rot = pool.get(qh.shape());
    stop_on(rope.encode(encoder, qh, q_rot, position_offset));
    GpuTensor k_rot = pool.get(kh.shape());
    stop_on(rope.encode(encoder, kh, k_rot, position_offset));
    Output out;
    out.k_new = ops_.merge_heads(encoder, k_rot, pool);
    out.v_new = v;

    const auto qs = q_rot.dims4();  // [B, H, S, D]
    const auto ks = k_rot.dims4();  // [B, G, S, D]
    const uint32_t b = static_cast<uint32_t>(qs[0]), heads = static_cast<uint32_t>(qs[1]),
                   s = static_cast<uint32_t>(qs[2]), d = static_cast<uint32_t>(qs[3]),
                   g = static_cast<uint32_t>(ks[1]);
    AttentionProblem p;
    p.batch = b;
    p.heads = heads;
    p.kv_heads = g;
    p.q_len = s;
    p.head_dim = d;
    p.causal = true;
    p.scale = ops_.scale();
    GpuTensor context = pool.get({qs[0], qs[2], qs[1] * qs[3]});
    const AttentionStrides q_strides = AttentionStrides::heads_major(heads, s, d);
    const AttentionStrides o_strides = AttentionStrides::rows_major(heads, s, d);
    if (cache_k != nullptr) {
        stop_on(update_.encode(encoder, out.k_new, out.v_new, *cache_k, *cache_v, position_offset));
        const auto c = cache_k->dims4();  // [B, G, capacity, D]
        p.key_len = position_offset + s;
        p.position_offset = position_offset;
        const AttentionStrides kv = AttentionStrides::heads_major(c[1], c[2], c[3]);
        flash_.encode(encoder, p, q_rot, q_strides, *cache_k, kv, *cache_v, kv, mask, nullptr, 0,
                      context, o_strides);
    } else {
        // The new tokens alone, causal among themselves; the mask's first s
        // values cover them.
        p.key_len = s;
        p.position_offset = 0;
        flash_.encode(encoder, p, q_rot, q_strides, k_rot, AttentionStrides::heads_major(g, s, d),
                      v, AttentionStrides::rows_major(g, s, d), mask, nullptr, 0, context,
                      o_strides);
    }
    out.output = ops_.project(encoder, context, w.o_weight(), w.o_bias(), pool);
    return out;
}

}  // namespace vemrix

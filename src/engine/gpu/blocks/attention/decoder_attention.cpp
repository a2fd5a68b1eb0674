#include "engine/gpu/blocks/attention/decoder_attention.h"

namespace vemrix {

Result<GpuDecoderAttentionOps> GpuDecoderAttentionOps::create(
    const std::shared_ptr<WgpuContext>& ctx, uint32_t hidden_size, uint32_t num_heads,
    uint32_t num_kv_heads) {
    GpuDecoderAttentionOps d;
    VEMRIX_TRY(d.ops_, GpuAttentionOps::create(ctx, hidden_size, num_heads, num_kv_heads));
    VEMRIX_TRY(d.repeat_kv_, GpuRepeatKV::create(ctx));
    VEMRIX_TRY(d.concatenate_, GpuConcatenate::create(ctx));
    VEMRIX_TRY(d.slice_, GpuSlice::create(ctx));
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
    GpuTensor vh = ops_.split_heads(encoder, v, pool);
    GpuTensor q_rot = pool.get(qh.shape());
    stop_on(rope.encode(encoder, qh, q_rot, position_offset));
    GpuTensor k_rot = pool.get(kh.shape());
    stop_on(rope.encode(encoder, kh, k_rot, position_offset));
    Output out;
    out.k_new = ops_.merge_heads(encoder, k_rot, pool);
    out.v_new = ops_.merge_heads(encoder, vh, pool);

    GpuTensor k_full = k_rot, v_full = vh;
    if (cache_k != nullptr && position_offset > 0) {
        if (k_rot.rank() != 4) invariant_stop("tensor is not rank 4");
        const auto& s = k_rot.shape();  // [B, G, S, D]
        const size_t zero[] = {0, 0, 0, 0};
        const size_t cut[] = {s[0], s[1], position_offset, s[3]};
        GpuTensor k_cut = cache_k->slice(encoder, slice_, zero, cut);
        GpuTensor v_cut = cache_v->slice(encoder, slice_, zero, cut);
        k_full = pool.get({s[0], s[1], position_offset + s[2], s[3]});
        v_full = pool.get({s[0], s[1], position_offset + s[2], s[3]});
        concatenate_.encode(encoder, k_cut, k_rot, k_full, 2);
        concatenate_.encode(encoder, v_cut, vh, v_full, 2);
    }
    if (ops_.num_heads() != ops_.num_kv_heads()) {
        if (k_full.rank() != 4) invariant_stop("tensor is not rank 4");
        const auto& s = k_full.shape();
        GpuTensor k_rep = pool.get({s[0], ops_.num_heads(), s[2], s[3]});
        GpuTensor v_rep = pool.get({s[0], ops_.num_heads(), s[2], s[3]});
        repeat_kv_.encode(encoder, k_full, k_rep);
        repeat_kv_.encode(encoder, v_full, v_rep);
        k_full = std::move(k_rep);
        v_full = std::move(v_rep);
    }
    // Without a padding mask only the causal part masks: an all-ones mask of
    // the key width.
    GpuTensor ones;
    if (mask == nullptr) {
        const size_t b = hidden.shape()[0], t = k_full.shape()[2];
        auto r = GpuTensor::from_slice(hidden.context(), std::vector<float>(b * t, 1.0f), {b, t},
                                       "attention mask ones");
        if (!r.ok()) invariant_stop(r.error().to_string());
        ones = std::move(r).value();
        mask = &ones;
    }
    GpuTensor context =
        ops_.attend(encoder, q_rot, k_full, v_full, mask, true, position_offset, pool);
    GpuTensor merged = ops_.merge_heads(encoder, context, pool);
    out.output = ops_.project(encoder, merged, w.o_weight(), w.o_bias(), pool);
    return out;
}

}  // namespace vemrix

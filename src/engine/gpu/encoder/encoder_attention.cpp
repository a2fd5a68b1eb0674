/*
 * Records bidirectional self-attention for an encoder layer into the caller's command encoder,
 * with temporaries from the caller's pool. encoder_self_attention projects the hidden states to
 * queries, keys and values, rotates the first two when a rope is given, and hands them to
 * encoder_attend_heads with strides that describe how each lies in memory. That function fills in
 * the attention problem and records one flash attention pass, whose merged output then goes
 * through the output projection. Of the position schemes, the rope and the score bias are read
 * here, but not rotary_table.
 */
#include "engine/gpu/encoder/encoder_attention.h"

namespace vemrix {

GpuTensor encoder_attend_heads(const GpuFlashAttention& flash, wgpu::CommandEncoder encoder,
                               const GpuTensor& q, AttentionStrides qs, const GpuTensor& k,
                               AttentionStrides ks, const GpuTensor& v, AttentionStrides vs,
                               size_t batch, size_t heads, size_t seq, size_t head_dim, float scale,
                               const GpuTensor& mask, const GpuTensor* score_bias,
                               GpuTensorPool& pool) {
    // Key minus query runs from -(seq - 1) to seq - 1, so seq = 3 gives 5 distances. Zero is
    // handled apart because 2 * 0 - 1 would wrap around in size_t.
    const size_t distances = seq == 0 ? 0 : 2 * seq - 1;
    if (score_bias != nullptr) {
        const std::vector<size_t> bias_shape{heads, distances};
        if (score_bias->shape() != bias_shape)
            invariant_stopf("score bias is {}, the scores need {}",
                            format_shape(score_bias->shape()), format_shape(bias_shape));
    }
    AttentionProblem p;
    p.batch = static_cast<uint32_t>(batch);
    p.heads = static_cast<uint32_t>(heads);
    // Each query head has its own key and value head; nothing is shared between groups.
    p.kv_heads = static_cast<uint32_t>(heads);
    p.q_len = static_cast<uint32_t>(seq);
    p.head_dim = static_cast<uint32_t>(head_dim);
    p.key_len = static_cast<uint32_t>(seq);
    p.scale = scale;
    p.bias_by_distance = true;
    GpuTensor context = pool.get({batch, seq, heads * head_dim});
    flash.encode(encoder, p, q, qs, k, ks, v, vs, &mask, score_bias, distances, context,
                 AttentionStrides::rows_major(heads, seq, head_dim));
    return context;
}

Result<GpuTensor> encoder_self_attention(const GpuAttentionOps& ops, const GpuFlashAttention& flash,
                                         wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                                         const GpuAttention& w, const GpuTensor& mask,
                                         const GpuEncoderPositions& positions,
                                         GpuTensorPool& pool) {
    if (hidden.rank() != 3) invariant_stopf("tensor is not rank 3: {} != 3", hidden.rank());
    const size_t b = hidden.shape()[0], s = hidden.shape()[1];
    // This comes before the projections so that the error leaves nothing recorded. A length equal
    // to max_positions passes, since the last position used is s - 1.
    if (positions.rope != nullptr && s > positions.rope->max_positions())
        return make_error("RoPE positions 0..{} exceed the {} positions of the tables", s,
                          positions.rope->max_positions());
    const size_t heads = ops.num_heads(), d = ops.head_dim();
    GpuTensor q = ops.project(encoder, hidden, w.q_weight(), w.q_bias(), pool);
    GpuTensor k = ops.project(encoder, hidden, w.k_weight(), w.k_bias(), pool);
    GpuTensor v = ops.project(encoder, hidden, w.v_weight(), w.v_bias(), pool);
    if (q.shape()[2] != heads * d || k.shape() != q.shape() || v.shape() != q.shape())
        invariant_stopf("projections {} do not hold {} heads of {}", format_shape(q.shape()), heads,
                        d);
    // The projections are still [b, s, heads * d]. These strides let the attention pass find the
    // heads in that layout, so without a rope no split has to be recorded.
    AttentionStrides qs = AttentionStrides::rows_major(heads, s, d), ks = qs;
    const AttentionStrides vs = qs;
    if (positions.rope != nullptr) {
        GpuTensor qh = ops.split_heads(encoder, q, pool);
        GpuTensor kh = ops.split_heads(encoder, k, pool);
        GpuTensor q_rot = pool.get(qh.shape());
        VEMRIX_TRY_STATUS(positions.rope->encode(encoder, qh, q_rot, 0));
        GpuTensor k_rot = pool.get(kh.shape());
        VEMRIX_TRY_STATUS(positions.rope->encode(encoder, kh, k_rot, 0));
        // Tensors and strides must change together: the rotated copies are [b, heads, s, d], while
        // the values are not rotated and keep the row layout saved in vs.
        q = std::move(q_rot);
        k = std::move(k_rot);
        qs = ks = AttentionStrides::heads_major(heads, s, d);
    }
    GpuTensor context = encoder_attend_heads(flash, encoder, q, qs, k, ks, v, vs, b, heads, s, d,
                                             ops.scale(), mask, positions.score_bias, pool);
    return ops.project(encoder, context, w.o_weight(), w.o_bias(), pool);
}

}  // namespace vemrix

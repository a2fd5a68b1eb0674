#include "engine/gpu/encoder/encoder_attention.h"

namespace vemrix {

Result<GpuTensor> encoder_self_attention(const GpuAttentionOps& ops, const GpuAdd& add,
                                         wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                                         const GpuAttention& w, const GpuTensor& mask,
                                         const GpuEncoderPositions& positions,
                                         GpuTensorPool& pool) {
    if (positions.rope == nullptr && positions.score_bias == nullptr)
        return ops.self_attention(encoder, hidden, w, mask, pool);
    if (hidden.rank() != 3) invariant_stopf("tensor is not rank 3: {} != 3", hidden.rank());
    const size_t s = hidden.shape()[1];
    if (positions.rope != nullptr && s > positions.rope->max_positions())
        return make_error("RoPE positions 0..{} exceed the {} positions of the tables", s,
                          positions.rope->max_positions());

    GpuTensor q = ops.project(encoder, hidden, w.q_weight(), w.q_bias(), pool);
    GpuTensor k = ops.project(encoder, hidden, w.k_weight(), w.k_bias(), pool);
    GpuTensor v = ops.project(encoder, hidden, w.v_weight(), w.v_bias(), pool);
    GpuTensor qh = ops.split_heads(encoder, q, pool);
    GpuTensor kh = ops.split_heads(encoder, k, pool);
    GpuTensor vh = ops.split_heads(encoder, v, pool);
    if (positions.rope != nullptr) {
        GpuTensor q_rot = pool.get(qh.shape());
        VEMRIX_TRY_STATUS(positions.rope->encode(encoder, qh, q_rot, 0));
        GpuTensor k_rot = pool.get(kh.shape());
        VEMRIX_TRY_STATUS(positions.rope->encode(encoder, kh, k_rot, 0));
        qh = std::move(q_rot);
        kh = std::move(k_rot);
    }
    const size_t axes[] = {0, 1, 3, 2};
    GpuTensor kt = pool.get({kh.shape()[0], kh.shape()[1], kh.shape()[3], kh.shape()[2]});
    ops.permute().encode(encoder, kh, kt, axes);
    GpuTensor scores = ops.batched_matmul(encoder, qh, kt, pool);  // [b, h, s, s]
    if (positions.score_bias != nullptr) {
        const size_t b = scores.shape()[0], h = scores.shape()[1];
        const std::vector<size_t> bias_shape{h * s, s};
        if (positions.score_bias->shape() != bias_shape)
            invariant_stopf("score bias is {}, the scores need {}",
                            format_shape(positions.score_bias->shape()), format_shape(bias_shape));
        GpuTensor biased = pool.get(scores.shape());
        add.encode_broadcast_offset(encoder, scores.view({b, h * s, s}), *positions.score_bias, 0,
                                    biased.view({b, h * s, s}));
        scores = std::move(biased);
    }
    ops.mask_and_softmax(encoder, scores, &mask, false, 0);
    GpuTensor context = ops.batched_matmul(encoder, scores, vh, pool);
    GpuTensor merged = ops.merge_heads(encoder, context, pool);
    return ops.project(encoder, merged, w.o_weight(), w.o_bias(), pool);
}

}  // namespace vemrix

// Bidirectional self-attention of a GPU encoder layer under the position
// schemes of the encoder families: learned absolute positions (already in
// the embeddings: nothing to do here), rotary queries and keys (nomic-bert)
// or a learned relative-position bias added to the scores (MPNet).
#pragma once

#include "engine/gpu/blocks/attention/attention.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/kernels/add/add.h"
#include "engine/gpu/kernels/flash_attention.h"

namespace vemrix {

// What one encoder forward adds for positions; shared by all its layers.
struct GpuEncoderPositions {
    // Rotates queries and keys, token s at position s.
    const GpuRoPE* rope = nullptr;
    // The same rotation as one table for the fused head split: row p holds
    // head_dim/2 cosines, then head_dim/2 sines.
    const GpuTensor* rotary_table = nullptr;
    // [heads, 2·seq − 1] f32: the bias of every key-query distance (value
    // j − i + seq − 1 for query i and key j), added to the scaled scores of
    // every batch row before the padding mask, so that the softmax sees
    // scale·QKᵀ + bias. It grows with seq, not seq², so it fits one binding.
    const GpuTensor* score_bias = nullptr;
};

// hidden [b, s, H], padding mask [b, s] (1.0 real token, 0.0 padding) →
// [b, s, H]: the projections (with their biases), rotary queries and keys
// when the positions rotate, one attention pass over the unmasked keys
// (no score matrix is written) and the output projection. Error value:
// positions past the rotary tables (nothing of the attention is recorded
// then). A score bias of another shape than [heads, 2·s − 1] stops.
Result<GpuTensor> encoder_self_attention(const GpuAttentionOps& ops, const GpuFlashAttention& flash,
                                         wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                                         const GpuAttention& weights, const GpuTensor& mask,
                                         const GpuEncoderPositions& positions, GpuTensorPool& pool);

// One attention pass over heads [b, heads, s, d] (queries, keys, values of
// an encoder), bidirectional, masked by the padding mask [b, s], the score
// bias added when given; the context is written merged [b, s, heads·d].
GpuTensor encoder_attend_heads(const GpuFlashAttention& flash, wgpu::CommandEncoder encoder,
                               const GpuTensor& q, AttentionStrides q_strides, const GpuTensor& k,
                               AttentionStrides k_strides, const GpuTensor& v,
                               AttentionStrides v_strides, size_t batch, size_t heads, size_t seq,
                               size_t head_dim, float scale, const GpuTensor& mask,
                               const GpuTensor* score_bias, GpuTensorPool& pool);

}  // namespace vemrix

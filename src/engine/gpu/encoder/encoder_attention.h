// Bidirectional self-attention of a GPU encoder layer under the position
// schemes of the encoder families: learned absolute positions (already in
// the embeddings: nothing to do here), rotary queries and keys (nomic-bert)
// or a learned relative-position bias added to the scores (MPNet).
#pragma once

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/blocks/attention/attention.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/kernels/add/add.h"

namespace vemrix {

// What one encoder forward adds for positions; shared by all its layers.
struct GpuEncoderPositions {
    // Rotates queries and keys, token s at position s.
    const GpuRoPE* rope = nullptr;
    // The same rotation as one table for the fused head split: row p holds
    // head_dim/2 cosines, then head_dim/2 sines.
    const GpuTensor* rotary_table = nullptr;
    // [heads·seq, seq] f32 added to the scores of every batch row before the
    // padding mask, so that the softmax sees scale·QKᵀ + bias. For the plain
    // road it is already divided by the score scale (its softmax scales
    // after); the fused road adds it as it is.
    const GpuTensor* score_bias = nullptr;
};

// hidden [b, s, H], padding mask [b, s] (1.0 real token, 0.0 padding) →
// [b, s, H]. Without positions this is `GpuAttentionOps::self_attention`.
// Error value: positions past the rotary tables (nothing of the attention
// is recorded then). A score bias of another shape than [heads·s, s] stops.
Result<GpuTensor> encoder_self_attention(const GpuAttentionOps& ops, const GpuAdd& add,
                                         wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                                         const GpuAttention& weights, const GpuTensor& mask,
                                         const GpuEncoderPositions& positions, GpuTensorPool& pool);

}  // namespace vemrix

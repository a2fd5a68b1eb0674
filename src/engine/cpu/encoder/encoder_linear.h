// Linear products of the allocation-free encoder path into caller buffers.
#pragma once

#include <optional>

#include "engine/base/ndarray.h"
#include "engine/config/activation.h"
#include "engine/cpu/feedforward/feed_forward.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/cpu/matmul/packed_gemm.h"

namespace vemrix {

// The dense f32 weights of a layer for packed_gemm_f32, read in place (no
// copy: short inputs read them as they lie, long ones pack them per call);
// empty for layers of any other kind (those keep their own products).
PackedWeightsF32 pack_encoder_linear(const LinearLayer& layer);

// out = act(x·Wᵀ + b) through the packed weights (x and out row-major with
// unit column stride), the activation applied while the rows are in cache.
void encoder_packed_into(const LinearLayer& layer, const PackedWeightsF32& packed,
                         const ArrayF32& x, const ArrayF32& out,
                         std::optional<Activation> activation = std::nullopt);

// out = x·Wᵀ + b. Dense F32 layers over more than one row go through the
// tiled kernel (up to 511 rows) or the blocked dense routine (512 and more),
// as the allocating product does; the layer's own into-form for 2..511 rows
// re-reads the weights row by row. Every other case is the layer's matmul_into.
// With non-empty packed weights (the layer's own, from pack_encoder_linear)
// the packed product runs instead.
void encoder_linear_into(const LinearLayer& layer, const ArrayF32& x, const ArrayF32& out,
                         const PackedWeightsF32* packed = nullptr);

// A feed-forward block's f32 weights for the packed product (empty where not f32).
struct PackedFeedForward {
    PackedWeightsF32 up, gate, down;  // standard kind: fc1 in up, fc2 in down
    static PackedFeedForward of(const FeedForward& ff);
};

// One encoder layer's dense f32 weights for packed_gemm_f32 (each empty where
// the layer's weights are of another kind): the fused query-key-value
// projection in qkv, or separate ones in q, k and v.
struct EncoderPackedWeights {
    PackedWeightsF32 qkv, q, k, v, out;
    PackedFeedForward ffn;
};

// The feed-forward block of an encoder layer into buffers.output's leading
// rows (standard and SwiGLU kinds; others use their own allocation-free form).
void encoder_feed_forward_into(const FeedForward& ff, const ArrayF32& x,
                               const FeedForwardBuffers& buffers,
                               const PackedFeedForward* packed = nullptr);

}  // namespace vemrix

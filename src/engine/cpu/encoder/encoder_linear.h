// Linear products of the allocation-free encoder path into caller buffers.
#pragma once

#include "engine/base/ndarray.h"
#include "engine/cpu/feedforward/feed_forward.h"
#include "engine/cpu/linear_layer/linear_layer.h"

namespace vemrix {

// out = x·Wᵀ + b. Dense F32 layers over more than one row go through the
// tiled kernel (up to 511 rows) or the blocked dense routine (512 and more),
// as the allocating product does; the layer's own into-form for 2..511 rows
// re-reads the weights row by row. Every other case is the layer's matmul_into.
void encoder_linear_into(const LinearLayer& layer, const ArrayF32& x, const ArrayF32& out);

// The feed-forward block of an encoder layer into buffers.output's leading
// rows (standard and SwiGLU kinds; others use their own allocation-free form).
void encoder_feed_forward_into(const FeedForward& ff, const ArrayF32& x,
                               const FeedForwardBuffers& buffers);

}  // namespace vemrix

// GpuQkvRotary: what follows the query, key and value projections of a
// rotary decoder layer, in one pass: biases, rotary positions, the queries
// written for the attention and the new keys and values written into the
// cache (or into a tensor of the cache's layout for the new tokens alone).
#pragma once

#include <memory>

#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/device/kernel.h"
#include "engine/gpu/device/tensor.h"

namespace vemrix {

class GpuQkvRotary {
  public:
    static Result<GpuQkvRotary> create(const std::shared_ptr<WgpuContext>& ctx);

    // qkv [B·S, (H + 2G)·D] (queries, keys, values side by side); bias
    // [(H + 2G)·D] or absent; q_out [B, S, H·D]; k_cache and v_cache
    // [B, G, capacity, D], written at rows write_offset .. + S - 1. Token s
    // is rotated at position position_offset + s. Stops on shapes that
    // disagree, an odd head size and rows past the cache; positions past the
    // tables are an error value (nothing recorded).
    Status encode(wgpu::CommandEncoder encoder, const GpuTensor& qkv, const GpuTensor* bias,
                  const GpuRoPE& rope, size_t batch, size_t seq, size_t heads, size_t kv_heads,
                  size_t head_dim, size_t position_offset, size_t write_offset,
                  const GpuTensor& q_out, const GpuTensor& k_cache, const GpuTensor& v_cache) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

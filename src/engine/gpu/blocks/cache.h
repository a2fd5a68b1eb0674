// GpuUpdateCache: writes the key and value rows of new tokens of one layer
// ([batch, new, heads·head_dim], as the projections produce them) into that
// layer's head-major cache tensors ([batch, heads, capacity, head_dim]) at a
// position offset, both in one pass.
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuUpdateCache {
  public:
    static Result<GpuUpdateCache> create(const std::shared_ptr<WgpuContext>& ctx);

    // Stops: "tensor is not rank 3" (new K), "tensor is not rank 4" (K
    // cache), "Hidden size must equal heads * head_dim: {} vs {}", "New V must
    // have the shape of new K", "V cache must have the shape of K cache",
    // "Cache batch {} does not match the new rows' batch {}". Error value,
    // nothing recorded: rows past the capacity, "cache overflow:
    // current_len={}, new_tokens={}, max_len={}".
    Status encode(wgpu::CommandEncoder encoder, const GpuTensor& new_k, const GpuTensor& new_v,
                  const GpuTensor& k_cache, const GpuTensor& v_cache, size_t offset) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

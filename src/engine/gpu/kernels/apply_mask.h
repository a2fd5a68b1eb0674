// GpuApplyMask: writes -1e9 into the attention scores a query must not see
// (unused key slots, future keys of a causal attention, padding keys).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuApplyMask {
  public:
    static Result<GpuApplyMask> create(const std::shared_ptr<WgpuContext>& ctx);

    // scores [batch, heads, query_len, key_stride] (in place); mask
    // [mask_batch, key_stride] with 0.0 marking padding keys, mask_batch 1
    // (shared by every batch row) or the scores' batch. Stops: "tensor is not
    // rank 4", "Mask must have at least two dimensions", "Mask and Score
    // physical widths must match", "Mask batch must be 1 or match the scores'
    // batch".
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& scores, const GpuTensor& mask,
                bool is_causal, uint32_t position_offset, uint32_t logical_key_len) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

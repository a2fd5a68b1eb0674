// GpuSlice: copies a rank-4 window (per-axis offsets, the destination's
// shape) out of a rank-4 tensor of 4-byte elements.
#pragma once

#include <span>

#include "engine/gpu/kernels/layout/copy_kernel.h"

namespace vemrix {

class GpuSlice {
  public:
    static Result<GpuSlice> create(const std::shared_ptr<WgpuContext>& ctx);
    // Stops with "This slice is specialized for 4D tensors." for other ranks.
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& src, const GpuTensor& dst,
                std::span<const size_t> offsets) const;

  private:
    CopyKernelRecord rec_;
};

}  // namespace vemrix

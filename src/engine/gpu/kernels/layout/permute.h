// GpuPermute: writes a tensor of 4-byte elements with its axes reordered
// (output axis i is input axis axes[i]); ranks up to 4.
#pragma once

#include <span>

#include "engine/gpu/kernels/layout/copy_kernel.h"

namespace vemrix {

class GpuPermute {
  public:
    static Result<GpuPermute> create(const std::shared_ptr<WgpuContext>& ctx);
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& input, const GpuTensor& output,
                std::span<const size_t> axes) const;

  private:
    CopyKernelRecord rec_;
};

}  // namespace vemrix

// GpuLastTokenSlice: copies the last sequence position of [batch, seq, width]
// into batch × width values (for example [batch, 1, width]).
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuLastTokenSlice {
  public:
    static Result<GpuLastTokenSlice> create(const std::shared_ptr<WgpuContext>& ctx);

    // Stops: "Source must be 3D: [batch, seq, vocab]", "Source must hold at
    // least one position", "Destination must hold batch * vocab values".
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& src, const GpuTensor& dst) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

// GpuConcatenate: joins two rank-4 f32 tensors along one axis (the attention
// appends new keys and values to the cached ones on axis 2).
#pragma once

#include <memory>
#include <span>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuConcatenate {
  public:
    static Result<GpuConcatenate> create(const std::shared_ptr<WgpuContext>& ctx);

    // inputs = [a, b, ...]: a and b are joined. Stops: "Concat expects two
    // inputs", "Concat kernel requires 4D tensors", "Concat axis out of
    // bounds for 4D tensor", "Concat output shape {} doesn't match expected
    // {}" (the inputs' sizes must agree off the axis).
    void encode(wgpu::CommandEncoder encoder, std::span<const GpuTensor* const> inputs,
                const GpuTensor& output, size_t axis) const;
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                const GpuTensor& output, size_t axis) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

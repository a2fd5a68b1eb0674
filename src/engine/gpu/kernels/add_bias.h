// GpuAddBias: output = input + bias, the 1-D bias added to every row of an
// f32 tensor (the last dimension is the bias length).
#pragma once

#include <memory>
#include <span>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuAddBias {
  public:
    static Result<GpuAddBias> create(const std::shared_ptr<WgpuContext>& ctx);

    // inputs = [input, bias]; output has the input's shape and is another
    // tensor. Stops: "GpuAddBias kernel expects 2 inputs: [input, bias]",
    // "Input and output shapes must match for AddBias", "Bias tensor must be
    // 1D", "Last dimension of input tensor must match the size of the 1D bias
    // vector".
    void encode(wgpu::CommandEncoder encoder, std::span<const GpuTensor* const> inputs,
                const GpuTensor& output) const;
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& input, const GpuTensor& bias,
                const GpuTensor& output) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

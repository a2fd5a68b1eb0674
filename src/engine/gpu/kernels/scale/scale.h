// GpuScale: every element of an f32 tensor times one factor, in place or
// into another tensor.
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuScale {
  public:
    static Result<GpuScale> create(const std::shared_ptr<WgpuContext>& ctx);

    void encode_in_place(wgpu::CommandEncoder encoder, const GpuTensor& data, float scale) const;
    // output = input × scale; the output must hold at least the input's
    // element count ("Scale output is smaller than its input").
    void encode_out_of_place(wgpu::CommandEncoder encoder, const GpuTensor& input,
                             const GpuTensor& output, float scale) const;

  private:
    GpuKernel in_place_;
    GpuKernel out_of_place_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

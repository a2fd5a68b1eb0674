// GpuSoftmax: scaled softmax of every row of an f32 tensor, in place.
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuSoftmax {
  public:
    static Result<GpuSoftmax> create(const std::shared_ptr<WgpuContext>& ctx);

    // Rows of the last dimension: each value times `scale`, then softmax.
    // A tensor without dimensions stops; a last dimension of 0 stops with
    // "attempt to divide by zero".
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& tensor, float scale) const;
    // The recording step: `rows` rows of pitch `cols`, of which the first
    // `valid_cols` take part and the rest become 0 (valid_cols <= cols).
    void encode_rows(wgpu::CommandEncoder encoder, wgpu::Buffer data, uint32_t rows, uint32_t cols,
                     uint32_t valid_cols, float scale) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

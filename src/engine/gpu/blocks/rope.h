// GpuRoPE: the rotary tables of a model on the GPU (uploaded copies of the
// CPU RoPE's cosine and sine tables, so both devices rotate with identical
// values) and the kernel that rotates one [batch, heads, seq, head_dim]
// tensor, positions starting at a caller-given offset.
#pragma once

#include <memory>
#include <utility>

#include "engine/base/ndarray.h"
#include "engine/positions/rope.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"
#include "engine/positions/rope_loader.h"

namespace vemrix {

class GpuRoPE {
  public:
    // Uploads both tables (2-D f32 [positions, columns]) and compiles the
    // kernel; an upload or compilation error is returned.
    static Result<GpuRoPE> create(const std::shared_ptr<WgpuContext>& ctx, const ArrayF32& cos,
                                  const ArrayF32& sin);

    // output = input rotated, token s at position position_offset + s. Stops
    // (nothing recorded): "tensor is not rank 4", "Input and output tensors
    // must have the same shape for RoPE: {} vs {}", "RoPE needs an even head
    // size, got {}", "RoPE head size {} needs {} table columns, the tables
    // have {}", and an output that is the input. Error value (nothing
    // recorded): positions past the tables, "RoPE positions {}..{} exceed the
    // {} positions of the tables".
    Status encode(wgpu::CommandEncoder encoder, const GpuTensor& input, const GpuTensor& output,
                  size_t position_offset) const;

    const GpuTensor& cos() const { return cos_; }
    const GpuTensor& sin() const { return sin_; }
    size_t max_positions() const { return cos_.shape()[0]; }

  private:
    GpuTensor cos_;
    GpuTensor sin_;
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

// The CPU tables of a model and, when `use_gpu`, the GPU tables uploaded from
// them. Errors: those of the CPU tables, "GPU RoPE requires Context" when the
// GPU tables are asked for without a context, and those of GpuRoPE::create;
// nothing built survives a failure.
Result<std::pair<std::shared_ptr<const RoPE>, std::shared_ptr<const GpuRoPE>>> load_rope_for_device(
    const std::shared_ptr<WgpuContext>& ctx, const RopeLoadParams& params, bool use_gpu);

}  // namespace vemrix

// GpuReshape splits the hidden dimension of [B, S, H·D] into heads
// ([B, H, S, D], or [B, H, D, S] for the transposed key layout); GpuUnreshape
// merges [B, H, S, D] back into [B, S, H·D].
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuReshape {
  public:
    static Result<GpuReshape> create(const std::shared_ptr<WgpuContext>& ctx);

    // Stops: "Reshape input must be rank 3 [B, S, H]", "Reshape output must be
    // rank 4 [B, H, S, D] or [B, H, D, S]", "Batch dimensions must match",
    // "Sequence length dimension mismatch", "Hidden size must equal heads *
    // head_dim".
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& input, const GpuTensor& output,
                bool transpose_k) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

class GpuUnreshape {
  public:
    static Result<GpuUnreshape> create(const std::shared_ptr<WgpuContext>& ctx);

    // Stops: "Unreshape input must be rank 4 [B, H, S, D]", "Unreshape output
    // must be rank 3 [B, S, H]", "Batch dimensions must match", "Sequence
    // length dimensions must match", "Hidden size must equal heads *
    // head_dim".
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& input,
                const GpuTensor& output) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

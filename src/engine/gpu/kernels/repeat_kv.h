// GpuRepeatKV: repeats each key/value head of grouped-query attention for
// the query heads that share it.
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuRepeatKV {
  public:
    static Result<GpuRepeatKV> create(const std::shared_ptr<WgpuContext>& ctx);

    // input [batch, kv_heads, seq, head_dim] -> output [batch, q_heads, seq,
    // head_dim]. Stops: "tensor is not rank 4" (either tensor), "Number of
    // query heads must be a multiple of the number of KV heads" (also for 0
    // KV heads), "RepeatKV output must match the input in batch, sequence
    // and head size".
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& input,
                const GpuTensor& output) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

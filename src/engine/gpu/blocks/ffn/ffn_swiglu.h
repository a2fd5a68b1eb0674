// The gated feed-forward of the Llama-style decoders on the GPU:
// out = down(silu(x · gateᵀ) ⊙ (x · upᵀ)). The gate and up projections, the
// SiLU and the product run as one pass (neither projection is written out);
// the down projection is a linear projection pass.
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/device/kernel.h"
#include "engine/gpu/kernels/linear.h"

namespace vemrix {

// The compiled fused kernels (one single-row and one batched entry point per
// weight type: F32, BF16, Q4_K) and the linear projection for the down
// projection.
class GpuFusedSwiGLU {
  public:
    enum Entry { GemvBf16, BmmBf16, GemvF32, BmmF32, GemvQ4k, BmmQ4k, kEntryCount };
    static const char* entry_name(Entry e);

    // Values the single-row F32 entry point caches in workgroup memory; a
    // longer input row takes the batched entry point.
    static constexpr size_t kF32InputCache = 8192;

    static Result<GpuFusedSwiGLU> create(const std::shared_ptr<WgpuContext>& ctx);

    struct Plan {
        Entry entry;
        Workgroups groups;
    };
    // The entry point and dispatch for m rows of k inputs and n outputs with
    // a gate weight of this type (types other than BF16 and Q4_K read F32).
    static Plan plan(DType gate_type, size_t m, size_t k, size_t n);

    const GpuLinear& linear() const { return linear_; }
    const std::shared_ptr<WgpuContext>& context() const { return context_; }

  private:
    friend class GpuSwiGLUFFN;
    wgpu::BindGroupLayoutRef layout_bf16_;
    wgpu::BindGroupLayoutRef layout_f32_;
    wgpu::BindGroupLayoutRef layout_q4k_;
    wgpu::ComputePipelineRef pipelines_[kEntryCount];
    GpuLinear linear_;
    std::shared_ptr<WgpuContext> context_;
};

// The gate [N, K], up [N, K] and down [K, N] weights of one layer. Gate and up
// share one type (F32, BF16 or Q4_K); down is any linear projection type.
class GpuSwiGLUFFN {
  public:
    // Stops unless all three weights have rank 2 ("gate_proj weight must be
    // 2D", "up_proj weight must be 2D", "down_proj weight must be 2D").
    GpuSwiGLUFFN(GpuTensor gate, GpuTensor up, GpuTensor down);

    // input [M, K] f32 → output [M, K] f32 (allocated by the caller). Stops
    // on an input that is not 2-D ("Input tensor for GpuSwiGLUFFN must be
    // 2D") before recording anything; sizes the down projection cannot take
    // are error values.
    // With a residual (of the output's shape) the down projection adds it
    // in its own pass: output = residual + FFN(input).
    static Status forward(const GpuFusedSwiGLU& kernels, wgpu::CommandEncoder encoder,
                          const GpuSwiGLUFFN& weights, const GpuTensor& input,
                          const GpuTensor& output, GpuTensorPool& pool,
                          const GpuTensor* residual = nullptr);

    const GpuTensor& gate() const { return gate_; }
    const GpuTensor& up() const { return up_; }
    const GpuTensor& down() const { return down_; }

  private:
    GpuTensor gate_;
    GpuTensor up_;
    GpuTensor down_;
};

}  // namespace vemrix

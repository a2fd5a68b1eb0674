// The fused kernels of the GPU encoder layer: the split of one stacked
// query-key-value projection into heads (bias and rotary positions
// included), the scaled, biased and padding-masked softmax of the attention
// scores, and the residual step (add, bias, LayerNorm or RMSNorm) in one
// pass.
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuEncoderKernels {
  public:
    static Result<GpuEncoderKernels> create(const std::shared_ptr<WgpuContext>& ctx);

    // q, k, v projections [b·s, heads·d] and the stacked bias [3·heads·d]
    // (query, key, value) → heads q, k, v [b, heads, s, d]; the query and
    // key heads rotated when a rotary table [positions, d] is given (row p:
    // d/2 cosines, then d/2 sines; positions 0..s-1). Stops on shapes that
    // disagree, an odd d, and a table shorter than s.
    void split_qkv(wgpu::CommandEncoder encoder, const GpuTensor& q_proj, const GpuTensor& k_proj,
                   const GpuTensor& v_proj, const GpuTensor& bias, const GpuTensor* rotary_table,
                   const GpuTensor& q, const GpuTensor& k, const GpuTensor& v) const;

    // scores [b, heads, s, s] in place: softmax over keys of scale · x
    // (+ bias [heads·s, s]), keys with mask [b, s] value 0.0 weighted 0.
    void masked_softmax(wgpu::CommandEncoder encoder, const GpuTensor& scores,
                        const GpuTensor& mask, const GpuTensor* bias, float scale) const;

    // v = x + (y + bias), rows of n = gamma's length: `sum_out` (optional)
    // gets v, `norm_out` LayerNorm(v) (with beta) or RMSNorm(v) (without).
    // All f32 of one shape; stops otherwise.
    void residual_norm(wgpu::CommandEncoder encoder, const GpuTensor& x, const GpuTensor& y,
                       const GpuTensor* bias, const GpuTensor& gamma, const GpuTensor* beta,
                       float eps, const GpuTensor* sum_out, const GpuTensor& norm_out) const;

  private:
    std::shared_ptr<WgpuContext> context_;
    GpuKernel split_;
    GpuKernel softmax_;
    GpuKernel residual_;
};

}  // namespace vemrix

// GpuBmm: batched f32 matrix products C[i] = A[i] · B[i] with a tiled 16 x 16
// kernel. Operands are [M, K] / [K, N] matrices or [batch, M, K] /
// [batch, K, N] stacks; a single matrix (or a stack of one) is shared by
// every entry of the other side's batch.
#pragma once

#include <memory>
#include <span>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuBmm {
  public:
    static Result<GpuBmm> create(const std::shared_ptr<WgpuContext>& ctx);

    // inputs = [a, b] (further entries ignored). Stops: "Input A must be a 2D
    // or 3D tensor", "Input B must be a 2D or 3D tensor", "Inner dimensions of
    // A and B do not match", "Batch sizes of A and B do not match" (two
    // stacks of different sizes above 1), "Output shape {} doesn't match
    // expected {}" ([M, N] for two matrices, else [batch, M, N]). A product
    // whose sizes overflow the kernel's 32-bit indices or whose batch exceeds
    // the device's workgroup limit is an error value; nothing is recorded.
    Status encode(wgpu::CommandEncoder encoder, std::span<const GpuTensor* const> inputs,
                  const GpuTensor& output) const;
    Status encode(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                  const GpuTensor& output) const;

    struct Info {
        uint32_t b, m, k, n, a_stride_batch, b_stride_batch, b_stride_row, b_stride_col;
    };
    // Records one product with explicit sizes and strides; checks only the
    // dispatch against the device's limits. Products of one row of A (m = 1,
    // the decode step's attention) use a kernel without tiles that sums in
    // the same order, so both forms give the same values.
    Status encode_pass(wgpu::CommandEncoder encoder, wgpu::Buffer a, wgpu::Buffer b, wgpu::Buffer c,
                       const Info& info) const;

  private:
    GpuKernel kernel_;
    GpuKernel row_kernel_;  // products of one row of A (m = 1)
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix

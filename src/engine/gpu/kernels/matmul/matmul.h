// GpuMatMul: three dense matrix-product kernels sharing the bind-group
// layout "Matmul Shared Layout" (binding 0 uniform MatmulInfo {m, k, n} with
// a dynamic offset, 1 A, 2 B, 3 C): a tiled f32 product A·B, a tiled product
// A·Bᵀ against packed BF16 weights, and a BF16 matrix-vector product.
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuMatMul {
  public:
    static Result<GpuMatMul> create(const std::shared_ptr<WgpuContext>& ctx);

    // c [m, n] = a [m, k] · b [k, n], all F32.
    Status encode_f32(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                      const GpuTensor& c) const;
    // c [m, n] = a [m, k] · bᵀ with b [n, k] BF16.
    Status encode_bf16(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                       const GpuTensor& c) const;
    // c [n] = b [n, k] · a [k] with b BF16 and k even.
    Status encode_gemv_bf16(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                            const GpuTensor& c) const;

  private:
    Status record(wgpu::CommandEncoder encoder, wgpu::ComputePipeline pipeline, const char* label,
                  uint32_t m, uint32_t k, uint32_t n, const GpuTensor& a, const GpuTensor& b,
                  const GpuTensor& c, Workgroups groups) const;

    std::shared_ptr<WgpuContext> context_;
    wgpu::BindGroupLayoutRef layout_;
    wgpu::ComputePipelineRef f32_;
    wgpu::ComputePipelineRef bf16_;
    wgpu::ComputePipelineRef gemv_;
    wgpu::BufferRef persistent_uniforms_;
    wgpu::BufferRef dummy_;
};

}  // namespace vemrix

// GpuLinear: y = x · Wᵀ on the GPU for a weight [N, K] stored as F32, BF16,
// Q4_K, Q6_K or Q8_0 (in the packed forms of linear_weights.h) and an f32 input
// whose leading dimensions flatten to M rows of K values. No bias.
#pragma once

#include <memory>
#include <string>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuLinear {
  public:
    // The entry points of "./linear.wgsl", in pipeline order.
    enum Entry {
        GemvF32,
        GemvBf16,
        GemvBf16Wide,
        GemvQ4k,
        BmmQ4k,
        GemvQ6k,
        BmmQ6k,
        BmmF32,
        BmmBf16,
        GemvQ80,
        BmmQ80,
        kEntryCount
    };
    static const char* entry_name(Entry e);

    // Compiles the module and its nine pipelines; a compilation or
    // validation error is returned as an error value.
    static Result<GpuLinear> create(const std::shared_ptr<WgpuContext>& ctx);

    struct Plan {
        Entry entry;
        uint32_t weight_binding;
        Workgroups groups;
        uint32_t m, k, n;
    };
    // Chooses the entry point and the dispatch for these operands. Shape,
    // type and size mismatches stop; sizes that overflow the kernel's 32-bit
    // indices or a dispatch that cannot fit the device's workgroup limits
    // are error values.
    Result<Plan> plan(const GpuTensor& input, const GpuTensor& weights,
                      const GpuTensor& output) const;

    // Records one pass "Linear [MxK @ N]" into the encoder; a weight held as
    // row ranges records one pass per range, each writing its columns.
    Status encode(wgpu::CommandEncoder encoder, const GpuTensor& input, const GpuTensor& weights,
                  const GpuTensor& output) const;
    // output = residual + x · Wᵀ in the same passes (residual and output of
    // one size, distinct buffers).
    Status encode_residual(wgpu::CommandEncoder encoder, const GpuTensor& input,
                           const GpuTensor& weights, const GpuTensor& residual,
                           const GpuTensor& output) const;
    // The products land in columns out_offset .. out_offset + N - 1 of rows
    // out_stride wide (0: N), so several weights can fill one output side by
    // side; with a residual (of the output's size) it is added in the pass.
    Status encode_columns(wgpu::CommandEncoder encoder, const GpuTensor& input,
                          const GpuTensor& weights, const GpuTensor& output, uint32_t out_stride,
                          uint32_t out_offset, const GpuTensor* residual) const;
    // One pass over a weight in one buffer (the step of encode_columns).
    Status encode_part(wgpu::CommandEncoder encoder, const GpuTensor& input,
                       const GpuTensor& weights, const GpuTensor& output, uint32_t out_stride,
                       uint32_t out_offset, const GpuTensor* residual = nullptr) const;

    // Lowers the per-dimension workgroup limit the plan splits against, so
    // tests can run the split dispatch on small shapes (0 restores the
    // device's limit).
    void set_workgroup_limit_for_testing(uint32_t limit) { limit_override_ = limit; }

  private:
    std::shared_ptr<WgpuContext> context_;
    uint32_t limit_override_ = 0;
    wgpu::BindGroupLayoutRef layout_;
    wgpu::ComputePipelineRef pipelines_[kEntryCount];
    wgpu::BufferRef dummy_;
};

}  // namespace vemrix

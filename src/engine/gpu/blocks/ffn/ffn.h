// The standard feed-forward of the encoder families and GPT-2 on the GPU:
// out = fc2(act(fc1(x))), fc1 with its bias and activation in one pass, fc2
// with its bias in another. F32 weights only.
#pragma once

#include <memory>

#include "engine/config/activation.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

// The compiled fc1 (activation fixed when compiled) and fc2 kernels.
struct GpuFeedForwardKernels {
    wgpu::ComputePipelineRef fc1_pipeline;
    wgpu::BindGroupLayoutRef fc1_layout;
    wgpu::ComputePipelineRef fc2_pipeline;
    wgpu::BindGroupLayoutRef fc2_layout;
    std::shared_ptr<WgpuContext> context;
    Activation activation = Activation::Gelu;
};

class GpuFeedForward {
  public:
    // fc1 weight [I, H], fc1 bias [I], fc2 weight [H, I], fc2 bias [H], all
    // F32. Stops on ranks ("fc1 weight must be 2d", "fc2 weight must be 2d",
    // "fc1 bias must be 1d", "fc2 bias must be 1d") and disagreeing sizes,
    // with both values in the message.
    GpuFeedForward(GpuTensor fc1_weight, GpuTensor fc1_bias, GpuTensor fc2_weight,
                   GpuTensor fc2_bias);

    static Result<GpuFeedForwardKernels> create_pipelines(const std::shared_ptr<WgpuContext>& ctx,
                                                          Activation activation);

    // One pass each; input [b, s, k] → output [b, s, n]. Stops on tensors of
    // rank below 3 and on more elements than the kernel indexes.
    static void encode_fc1(const GpuFeedForwardKernels& kernels, wgpu::CommandEncoder encoder,
                           const GpuFeedForward& weights, const GpuTensor& input,
                           const GpuTensor& output);
    static void encode_fc2(const GpuFeedForwardKernels& kernels, wgpu::CommandEncoder encoder,
                           const GpuFeedForward& weights, const GpuTensor& input,
                           const GpuTensor& output);

    // input [b, s, H] → output [b, s, H] (allocated by the caller) through one
    // pooled intermediate [b, s, I].
    static void forward(const GpuFeedForwardKernels& kernels, wgpu::CommandEncoder encoder,
                        const GpuTensor& input, const GpuFeedForward& weights, GpuTensorPool& pool,
                        const GpuTensor& output);

    const GpuTensor& fc1_weight() const { return fc1_weight_; }
    const GpuTensor& fc1_bias() const { return fc1_bias_; }
    const GpuTensor& fc2_weight() const { return fc2_weight_; }
    const GpuTensor& fc2_bias() const { return fc2_bias_; }

  private:
    GpuTensor fc1_weight_;
    GpuTensor fc1_bias_;
    GpuTensor fc2_weight_;
    GpuTensor fc2_bias_;
};

}  // namespace vemrix

// The feed-forward of a GPU layer: standard (fc1, activation, fc2) or gated
// SwiGLU, weights and kernels of the same kind.
#pragma once

#include <variant>

#include "engine/gpu/blocks/ffn/ffn.h"
#include "engine/gpu/blocks/ffn/ffn_swiglu.h"

namespace vemrix {

using GpuFFN = std::variant<GpuFeedForward, GpuSwiGLUFFN>;
using GpuFFNKernels = std::variant<GpuFeedForwardKernels, GpuFusedSwiGLU>;

// Runs the layer's feed-forward. Standard takes [b, s, H] states, SwiGLU
// [b·s, H]. Weights of another kind than the kernels stop ("FFN type
// mismatch") before anything is recorded.
Status gpu_ffn_forward(const GpuFFNKernels& kernels, wgpu::CommandEncoder encoder,
                       const GpuFFN& ffn, const GpuTensor& input, const GpuTensor& output,
                       GpuTensorPool& pool);

// Width of the feed-forward's inner rows (fc1's outputs, SwiGLU's up rows).
size_t gpu_ffn_inner_width(const GpuFFN& ffn);

}  // namespace vemrix

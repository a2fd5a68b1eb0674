/*
 * Routes a layer's feed-forward to the gated or the standard implementation, choosing by the
 * kernels' variant and then requiring the weights to be of the matching kind.
 */
#include "engine/gpu/blocks/ffn_dispatch.h"

namespace vemrix {

Status gpu_ffn_forward(const GpuFFNKernels& kernels, wgpu::CommandEncoder encoder,
                       const GpuFFN& ffn, const GpuTensor& input, const GpuTensor& output,
                       GpuTensorPool& pool) {
    if (const auto* fused = std::get_if<GpuFusedSwiGLU>(&kernels)) {
        const auto* w = std::get_if<GpuSwiGLUFFN>(&ffn);
        if (w == nullptr) invariant_stop("FFN type mismatch");
        return GpuSwiGLUFFN::forward(*fused, encoder, *w, input, output, pool);
    }
    const auto& standard = std::get<GpuFeedForwardKernels>(kernels);
    const auto* w = std::get_if<GpuFeedForward>(&ffn);
    if (w == nullptr) invariant_stop("FFN type mismatch");
    GpuFeedForward::forward(standard, encoder, input, *w, pool, output);
    return ok_status();
}

size_t gpu_ffn_inner_width(const GpuFFN& ffn) {
    // SwiGLU reads the width from the rows of its up matrix, the standard form from fc1's bias,
    // which has one entry per output.
    if (const auto* w = std::get_if<GpuSwiGLUFFN>(&ffn)) return w->up().shape()[0];
    return std::get<GpuFeedForward>(ffn).fc1_bias().shape()[0];
}

}  // namespace vemrix

// LayerNorm and RMSNorm of hidden states on the GPU, one pass over the rows
// of the last dimension. The compiled kernel (which carries epsilon) and the
// weights are held apart: GpuNormalizationKernel and GpuNormalization are
// their two-variant forms that layers store, and `forward` records the pass
// that matches the pair.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

struct GpuLayerNormKernel {
    GpuKernel kernel;
    std::shared_ptr<WgpuContext> context;
    float eps = 0.0f;
};

struct GpuRMSNormKernel {
    GpuKernel kernel;
    std::shared_ptr<WgpuContext> context;
    float eps = 0.0f;
};

class GpuLayerNorm {
  public:
    static Result<GpuLayerNormKernel> create_pipeline(const std::shared_ptr<WgpuContext>& ctx,
                                                      float eps);
    // F32 gamma and beta of one length. Stops: "LayerNorm gamma must be 1D",
    // "LayerNorm beta must be 1D", "LayerNorm gamma and beta must have the
    // same shape", "LayerNorm gamma and beta must be F32".
    GpuLayerNorm(GpuTensor gamma, GpuTensor beta);

    // input and output of one shape, rank 2 or more. Stops: "Input tensor
    // must have at least rank 2 for LayerNorm.", "LayerNorm output must have
    // the input's shape", "LayerNorm weights hold {} values for rows of {}".
    static void encode(const GpuLayerNormKernel& kernel, wgpu::CommandEncoder encoder,
                       const GpuLayerNorm& weights, const GpuTensor& input,
                       const GpuTensor& output);

    const GpuTensor& gamma() const { return gamma_; }
    const GpuTensor& beta() const { return beta_; }

  private:
    GpuTensor gamma_;
    GpuTensor beta_;
};

class GpuRMSNorm {
  public:
    static Result<GpuRMSNormKernel> create_pipeline(const std::shared_ptr<WgpuContext>& ctx,
                                                    float eps);
    // Stops: "RMSNorm gamma must be 1D".
    explicit GpuRMSNorm(GpuTensor gamma);

    // Stops: "Input tensor must have at least rank 2 for RMSNorm.",
    // "Unsupported gamma dtype: {}" (F32 and BF16 only), "RMSNorm output must
    // have the input's shape", "RMSNorm gamma holds {} values for rows of {}".
    static void encode(const GpuRMSNormKernel& kernel, wgpu::CommandEncoder encoder,
                       const GpuRMSNorm& weights, const GpuTensor& input, const GpuTensor& output);

    const GpuTensor& gamma() const { return gamma_; }

  private:
    GpuTensor gamma_;
};

class GpuNormalizationKernel {
  public:
    GpuNormalizationKernel(GpuLayerNormKernel k) : v_(std::move(k)) {}  // NOLINT: implicit
    GpuNormalizationKernel(GpuRMSNormKernel k) : v_(std::move(k)) {}    // NOLINT: implicit
    const std::variant<GpuLayerNormKernel, GpuRMSNormKernel>& variant() const { return v_; }

  private:
    std::variant<GpuLayerNormKernel, GpuRMSNormKernel> v_;
};

class GpuNormalization {
  public:
    GpuNormalization(GpuLayerNorm n) : v_(std::move(n)) {}  // NOLINT: implicit
    GpuNormalization(GpuRMSNorm n) : v_(std::move(n)) {}    // NOLINT: implicit
    const std::variant<GpuLayerNorm, GpuRMSNorm>& variant() const { return v_; }
    bool is_rms_norm() const { return v_.index() == 1; }

    // LayerNorm kernel with LayerNorm weights, or RMSNorm with RMSNorm;
    // other pairs stop with "Normalization type mismatch".
    static void forward(const GpuNormalizationKernel& kernel, wgpu::CommandEncoder encoder,
                        const GpuNormalization& norm, const GpuTensor& input,
                        const GpuTensor& output);

    // One layer's weights from weight names. RMSNorm: gamma "rms_g" in the
    // requested type when it is F32 or BF16 (else as the upload rules give a
    // kernel-readable type); a bias name is ignored. LayerNorm: gamma "ln_g"
    // and beta "ln_b" from the bias name, both F32 (the kernel reads f32); a
    // missing bias name stops. Upload errors are returned.
    static Result<GpuNormalization> from_weights(bool rms_norm,
                                                 const std::shared_ptr<WgpuContext>& ctx,
                                                 const ModelWeights& weights,
                                                 std::optional<DType> requested,
                                                 std::string_view weight_name,
                                                 std::optional<std::string_view> bias_name);

  private:
    std::variant<GpuLayerNorm, GpuRMSNorm> v_;
};

}  // namespace vemrix

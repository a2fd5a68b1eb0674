/*
 * Records LayerNorm and RMSNorm compute passes over the rows of a tensor's last dimension, and
 * loads the weights they use. A pipeline is created once with its epsilon, weights are wrapped
 * separately, and `GpuNormalization::forward` joins the two by their variant types. Each `encode`
 * checks the shapes, packs a 16-byte uniform block and binds the buffers by number. Those numbers
 * must agree with the layout declared in the matching `create_pipeline`. Misuse such as a wrong
 * shape or pairing stops the program, while build and upload errors are returned.
 */
#include "engine/gpu/layers/normalization.h"

namespace vemrix {

namespace {
// Handed over as raw bytes, so field order and size are part of the contract with the shader. The
// last field only fills the block to 16 bytes.
struct LayerNormUniforms {
    uint32_t m, n;
    float eps, padding;
};
// Same size as the LayerNorm block, but the fourth word carries the element type of gamma.
struct RMSNormUniforms {
    uint32_t m, n;
    float eps;
    uint32_t is_bf16;
};
// Adding or widening a field fails the build here, before a changed block can reach the shader.
static_assert(sizeof(LayerNormUniforms) == 16 && sizeof(RMSNormUniforms) == 16);

// Rows and row length of a rank >= 2 input, checked against the output.
std::pair<uint32_t, uint32_t> gpu_norm_rows(const GpuTensor& input, const GpuTensor& output,
                                            const char* rank_message, const char* shape_message) {
    if (input.rank() < 2) invariant_stop(rank_message);
    if (output.shape() != input.shape()) invariant_stop(shape_message);
    // Reading the last dimension is valid only after the rank test above.
    const size_t n = input.shape().back();
    const uint32_t count = count_or_stop(input.element_count(), "normalization element count");
    // All leading dimensions fold into one row count. An input of [2, 5, 768] has 7680 values and
    // gives {10, 768}. A last dimension of 0 would divide by zero, so it gives zero rows instead.
    return {n == 0 ? 0 : count / static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
}
}  // namespace

Result<GpuLayerNormKernel> GpuLayerNorm::create_pipeline(const std::shared_ptr<WgpuContext>& ctx,
                                                         float eps) {
    // `encode` binds the uniforms at 0, input at 1, gamma at 2, beta at 3 and output at 4. Only
    // the output is writable, so changing the order here means changing it there too.
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {3, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {4, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(GpuKernel k, build_kernel(*ctx,
                                         {"engine/gpu/layers/layer_norm.wgsl", "./layer_norm.wgsl",
                                          "LayerNorm Bind Group Layout",
                                          "LayerNorm Pipeline Layout", "LayerNorm Pipeline"},
                                         entries));
    // Epsilon and context stay with the kernel, so one kernel can serve many layers' weights
    // without either being passed again.
    return GpuLayerNormKernel{std::move(k), ctx, eps};
}

GpuLayerNorm::GpuLayerNorm(GpuTensor gamma, GpuTensor beta)
    : gamma_(std::move(gamma)), beta_(std::move(beta)) {
    if (gamma_.rank() != 1) invariant_stop("LayerNorm gamma must be 1D");
    if (beta_.rank() != 1) invariant_stop("LayerNorm beta must be 1D");
    // Since both lengths are equal from here on, `encode` compares only gamma with the row length
    // and beta is covered.
    if (gamma_.shape() != beta_.shape())
        invariant_stop("LayerNorm gamma and beta must have the same shape");
    if (gamma_.dtype() != DType::F32 || beta_.dtype() != DType::F32)
        invariant_stop("LayerNorm gamma and beta must be F32");
}

void GpuLayerNorm::encode(const GpuLayerNormKernel& kernel, wgpu::CommandEncoder encoder,
                          const GpuLayerNorm& weights, const GpuTensor& input,
                          const GpuTensor& output) {
    const auto [m, n] =
        gpu_norm_rows(input, output, "Input tensor must have at least rank 2 for LayerNorm.",
                      "LayerNorm output must have the input's shape");
    // The buffers carry no shape of their own once bound, so a length mismatch has to be caught
    // before the pass is recorded.
    if (weights.gamma_.shape()[0] != n)
        invariant_stopf("LayerNorm weights hold {} values for rows of {}",
                        weights.gamma_.shape()[0], n);
    const LayerNormUniforms u{m, n, kernel.eps, 0.0f};
    WgpuContext& ctx = *kernel.context;
    // The size of the dispatch follows from the row count alone; the row length reaches the shader
    // through the uniforms.
    encode_kernel(ctx, encoder, kernel.kernel,
                  {"LayerNorm Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, input.buffer()},
                    {2, weights.gamma_.buffer()},
                    {3, weights.beta_.buffer()},
                    {4, output.buffer()}},
                   "LayerNorm Bind Group",
                   "LayerNorm Pass",
                   row_groups_or_stop(ctx, m)});
}

Result<GpuRMSNormKernel> GpuRMSNorm::create_pipeline(const std::shared_ptr<WgpuContext>& ctx,
                                                     float eps) {
    // There is no beta, so the output sits at binding 3 here, not at 4 as in LayerNorm.
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {3, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(GpuKernel k, build_kernel(*ctx,
                                         {"engine/gpu/layers/rms_norm.wgsl", "./rms_norm.wgsl",
                                          "RMSNorm Bind Group Layout", "RMSNorm Pipeline Layout",
                                          "RMSNorm Pipeline"},
                                         entries));
    return GpuRMSNormKernel{std::move(k), ctx, eps};
}

GpuRMSNorm::GpuRMSNorm(GpuTensor gamma) : gamma_(std::move(gamma)) {
    // Only the rank is checked at construction. The element type is checked in `encode`, so a
    // gamma of another type can be built but not used.
    if (gamma_.rank() != 1) invariant_stop("RMSNorm gamma must be 1D");
}

void GpuRMSNorm::encode(const GpuRMSNormKernel& kernel, wgpu::CommandEncoder encoder,
                        const GpuRMSNorm& weights, const GpuTensor& input,
                        const GpuTensor& output) {
    // Tested ahead of the dtype, so an input of too low rank is reported first even when gamma's
    // type is also unsupported.
    if (input.rank() < 2) invariant_stop("Input tensor must have at least rank 2 for RMSNorm.");
    // One pipeline serves both gamma types, and this flag tells the shader which one the bound
    // buffer holds.
    uint32_t is_bf16 = 0;
    if (weights.gamma_.dtype() == DType::BF16)
        is_bf16 = 1;
    else if (weights.gamma_.dtype() != DType::F32)
        invariant_stopf("Unsupported gamma dtype: {}", weights.gamma_.dtype());
    const auto [m, n] =
        gpu_norm_rows(input, output, "Input tensor must have at least rank 2 for RMSNorm.",
                      "RMSNorm output must have the input's shape");
    if (weights.gamma_.shape()[0] != n)
        invariant_stopf("RMSNorm gamma holds {} values for rows of {}", weights.gamma_.shape()[0],
                        n);
    const RMSNormUniforms u{m, n, kernel.eps, is_bf16};
    WgpuContext& ctx = *kernel.context;
    encode_kernel(ctx, encoder, kernel.kernel,
                  {"RMSNorm Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, input.buffer()}, {2, weights.gamma_.buffer()}, {3, output.buffer()}},
                   "RMSNorm Bind Group",
                   "RMSNorm",
                   row_groups_or_stop(ctx, m),
                   "RMSNorm"});
}

void GpuNormalization::forward(const GpuNormalizationKernel& kernel, wgpu::CommandEncoder encoder,
                               const GpuNormalization& norm, const GpuTensor& input,
                               const GpuTensor& output) {
    // Kernel and weights must hold the same alternative. A LayerNorm kernel with RMSNorm weights
    // enters the first branch, fails the inner test and falls through to the stop at the end.
    const auto& k = kernel.variant();
    if (const auto* ln = std::get_if<GpuLayerNormKernel>(&k)) {
        if (const auto* w = std::get_if<GpuLayerNorm>(&norm.v_))
            return GpuLayerNorm::encode(*ln, encoder, *w, input, output);
    } else if (const auto* rms = std::get_if<GpuRMSNormKernel>(&k)) {
        if (const auto* w = std::get_if<GpuRMSNorm>(&norm.v_))
            return GpuRMSNorm::encode(*rms, encoder, *w, input, output);
    }
    invariant_stop("Normalization type mismatch");
}

Result<GpuNormalization> GpuNormalization::from_weights(bool rms_norm,
                                                        const std::shared_ptr<WgpuContext>& ctx,
                                                        const ModelWeights& weights,
                                                        std::optional<DType> requested,
                                                        std::string_view weight_name,
                                                        std::optional<std::string_view> bias_name) {
    if (rms_norm) {
        // An empty request compares unequal to both types, so it counts as not readable and leaves
        // the choice of type to the upload.
        const bool readable = requested == DType::F32 || requested == DType::BF16;
        VEMRIX_TRY(GpuTensor gamma,
                   GpuTensor::from_weights(ctx, weights, weight_name,
                                           readable ? requested : std::nullopt, "rms_g"));
        // The upload may have settled on a type the kernel cannot read. The weight is then loaded
        // a second time as F32, and that tensor replaces the first. A request for F32 or BF16 that
        // was honoured skips this step.
        if (gamma.dtype() != DType::F32 && gamma.dtype() != DType::BF16) {
            VEMRIX_TRY(gamma,
                       GpuTensor::from_weights(ctx, weights, weight_name, DType::F32, "rms_g"));
        }
        return GpuNormalization(GpuRMSNorm(std::move(gamma)));
    }
    // A missing name is a caller's mistake and stops, unlike a failed upload, which is returned.
    // The test comes before the name is dereferenced below.
    if (!bias_name) invariant_stop("LayerNorm needs a bias weight name");
    // The requested type is not consulted for LayerNorm, because the constructor accepts F32 only.
    VEMRIX_TRY(GpuTensor gamma,
               GpuTensor::from_weights(ctx, weights, weight_name, DType::F32, "ln_g"));
    VEMRIX_TRY(GpuTensor beta,
               GpuTensor::from_weights(ctx, weights, *bias_name, DType::F32, "ln_b"));
    if (gamma.rank() != 1) invariant_stop("LayerNorm gamma must be 1D");
    // The constructor checks the rank of beta and that its length equals gamma's, so a badly
    // shaped bias stops here.
    return GpuNormalization(GpuLayerNorm(std::move(gamma), std::move(beta)));
}

}  // namespace vemrix

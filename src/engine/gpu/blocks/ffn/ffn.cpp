/*
 * Runs each token's vector through two biased linear projections with an activation between them,
 * recorded as compute passes on the caller's encoder. create_pipelines compiles both projections
 * once, and the resulting kernels can serve many layers, since each GpuFeedForward holds only
 * weights. forward takes an intermediate tensor from the pool, and both steps go through
 * ffn_encode, which differs between them only in the pipeline, layout and labels it picks. The
 * encoder only records here, so the caller still has to submit it.
 */
#include "engine/gpu/blocks/ffn/ffn.h"

#include <fmt/format.h>

#include <span>
#include <string>

namespace vemrix {

namespace {
// k is the input width and n the outputs of the current weight range, while out_stride is the full
// output width. The two pads bring six used words up to the asserted 32 bytes.
struct FfnUniforms {
    uint32_t m, k, n;
    uint32_t blocks_n;  // column blocks of 4
    uint32_t out_stride, out_offset, pad0, pad1;
};
static_assert(sizeof(FfnUniforms) == 32);

// The value of the shader's activation constant that applies none.
constexpr double kNoActivation = 255;

// An empty text selects the generic message for size disagreements; the rank checks pass their own
// wording. Either way both values are reported.
void ffn_check(size_t a, size_t b, const char* text) {
    if (a != b) {
        if (text[0] != '\0') invariant_stopf("{}: {} != {}", text, a, b);
        invariant_stopf("feed-forward sizes disagree: {} != {}", a, b);
    }
}

// Flattens batch and sequence into m rows and records one pass for each row range of the weight.
// The bias and the output are bound whole in every pass; only the weight buffer and the uniforms
// change. `first` has to match the weight passed in, because it selects the pipeline with the
// activation.
void ffn_encode(const GpuFeedForwardKernels& kernels, wgpu::CommandEncoder encoder,
                const GpuTensor& weight, const GpuTensor& bias, const GpuTensor& input,
                const GpuTensor& output, bool first) {
    if (input.rank() < 3 || output.rank() < 3)
        invariant_stopf("feed-forward tensors must have 3 dimensions: input {}, output {}",
                        format_shape(input.shape()), format_shape(output.shape()));
    const uint64_t m = uint64_t{input.shape()[0]} * input.shape()[1];
    const uint32_t n_total = count_or_stop(output.shape()[2], "feed-forward outputs");
    // Called only for its stop. m is bounded to 32 bits before the multiplication, so the 64-bit
    // product cannot wrap and hide an oversized output.
    count_or_stop(uint64_t{count_or_stop(m, "feed-forward rows")} * n_total,
                  "feed-forward output elements");
    WgpuContext& ctx = *kernels.context;
    // A weight held as row ranges records one pass per range, each filling
    // its output columns.
    for (const GpuRowChunk& c : weight.row_chunks()) {
        const size_t rows = c.tensor.shape()[0];
        // For 3072 outputs held as ranges of 2048 and 1024 rows, the second pass gets n = 1024,
        // blocks_n = 256, out_stride = 3072 and out_offset = 2048, so it fills columns 2048 to
        // 3071 of each output row.
        const FfnUniforms u{count_or_stop(m, "feed-forward rows"),
                            count_or_stop(input.shape()[2], "feed-forward inputs"),
                            count_or_stop(rows, "feed-forward outputs"),
                            static_cast<uint32_t>(div_ceil(rows, 4)),
                            n_total,
                            count_or_stop(c.row_start, "feed-forward output column"),
                            0,
                            0};
        // One invocation per block of 4 rows by 4 outputs.
        const uint64_t blocks = div_ceil(u.m, 4) * uint64_t{u.blocks_n};
        auto ub = create_uniforms(ctx, first ? "ffn fc1 uniforms" : "ffn fc2 uniforms", u);
        const BindEntry entries[] = {{0, ub.get()},
                                     {1, c.tensor.buffer()},
                                     {2, bias.buffer()},
                                     {3, input.buffer()},
                                     {4, output.buffer()}};
        auto bg =
            create_bind_group(ctx, first ? "fc1 bind group" : "fc2 bind group",
                              first ? kernels.fc1_layout.get() : kernels.fc2_layout.get(), entries);
        // With 10 token rows and a range of 3072 outputs, blocks is 3 × 768 = 2304; the partly
        // filled last block of rows still counts as a whole one.
        record_pass(ctx, encoder, first ? "fc1 pass" : "fc2 pass",
                    first ? kernels.fc1_pipeline.get() : kernels.fc2_pipeline.get(), bg.get(),
                    element_groups_or_stop(ctx, blocks, 64));
    }
}
}  // namespace

// A weight has one row per output, so its row count must equal its bias length, and fc1's rows
// must equal fc2's columns because fc2 reads what fc1 writes. Every check comes before the moves,
// while the arguments still hold their shapes.
GpuFeedForward::GpuFeedForward(GpuTensor fc1_weight, GpuTensor fc1_bias, GpuTensor fc2_weight,
                               GpuTensor fc2_bias) {
    ffn_check(fc1_weight.rank(), 2, "fc1 weight must be 2d");
    ffn_check(fc2_weight.rank(), 2, "fc2 weight must be 2d");
    ffn_check(fc1_bias.rank(), 1, "fc1 bias must be 1d");
    ffn_check(fc2_bias.rank(), 1, "fc2 bias must be 1d");
    ffn_check(fc1_weight.shape()[0], fc1_bias.shape()[0], "");
    ffn_check(fc2_weight.shape()[0], fc2_bias.shape()[0], "");
    ffn_check(fc1_weight.shape()[0], fc2_weight.shape()[1], "");
    fc1_weight_ = std::move(fc1_weight);
    fc1_bias_ = std::move(fc1_bias);
    fc2_weight_ = std::move(fc2_weight);
    fc2_bias_ = std::move(fc2_bias);
}

Result<GpuFeedForwardKernels> GpuFeedForward::create_pipelines(
    const std::shared_ptr<WgpuContext>& ctx, Activation activation) {
    GpuFeedForwardKernels k;
    k.activation = activation;
    using T = wgpu::BufferBindingType;
    const LayoutEntry entries[] = {{0, T::Uniform},
                                   {1, T::ReadOnlyStorage},
                                   {2, T::ReadOnlyStorage},
                                   {3, T::ReadOnlyStorage},
                                   {4, T::Storage}};
    // The lambda fills k by reference inside the error scope. The handles are tested again
    // afterwards, so kernels with a missing pipeline are never returned.
    VEMRIX_TRY_STATUS(build_in_error_scope(*ctx, "feed-forward", [&] {
        // Both projections from one source: the first with the activation,
        // the second with none.
        auto module =
            create_shader_module(*ctx, "./fc.wgsl", wgsl_source("engine/gpu/blocks/ffn/fc.wgsl"));
        // Builds one pipeline from the shared module and hands its bind group layout back through
        // `layout`, which ffn_encode later needs to create matching bind groups.
        const auto pipeline = [&](const char* name, double act, wgpu::BindGroupLayoutRef& layout) {
            layout = create_bind_group_layout(
                *ctx, fmt::format("{} bind group layout", name).c_str(), entries);
            auto pl = create_pipeline_layout(*ctx, fmt::format("{} pipeline layout", name).c_str(),
                                             layout.get());
            wgpu::ConstantEntry constant{};
            // WebGPU takes a decimal string as the numeric id of an override constant, so this
            // sets the one declared with id 0 in the shader.
            constant.key = wgpu::sv("0");
            constant.value = act;
            return create_compute_pipeline(*ctx, fmt::format("{} pipeline", name).c_str(), pl.get(),
                                           module.get(), "main", std::span(&constant, 1));
        };
        // Pipeline constants are passed as doubles, so the enum goes through its 8-bit value. Its
        // numbering is thus shared with the shader, and 255 must stay free for the second
        // projection.
        k.fc1_pipeline =
            pipeline("fc1", static_cast<double>(static_cast<uint8_t>(activation)), k.fc1_layout);
        k.fc2_pipeline = pipeline("fc2", kNoActivation, k.fc2_layout);
    }));
    if (!k.fc1_pipeline || !k.fc2_pipeline)
        return make_error("building feed-forward kernels failed");
    k.context = ctx;
    return k;
}

void GpuFeedForward::encode_fc1(const GpuFeedForwardKernels& kernels, wgpu::CommandEncoder encoder,
                                const GpuFeedForward& weights, const GpuTensor& input,
                                const GpuTensor& output) {
    ffn_encode(kernels, encoder, weights.fc1_weight_, weights.fc1_bias_, input, output, true);
}

void GpuFeedForward::encode_fc2(const GpuFeedForwardKernels& kernels, wgpu::CommandEncoder encoder,
                                const GpuFeedForward& weights, const GpuTensor& input,
                                const GpuTensor& output) {
    ffn_encode(kernels, encoder, weights.fc2_weight_, weights.fc2_bias_, input, output, false);
}

// Takes its activation from `kernels`, not from the weights, so a model must use kernels created
// for its own activation.
void GpuFeedForward::forward(const GpuFeedForwardKernels& kernels, wgpu::CommandEncoder encoder,
                             const GpuTensor& input, const GpuFeedForward& weights,
                             GpuTensorPool& pool, const GpuTensor& output) {
    if (input.rank() < 2)
        invariant_stopf("feed-forward input must have 3 dimensions, got {}",
                        format_shape(input.shape()));
    // The length of fc1's bias is the intermediate width: input [2, 10, 768] with a bias of 3072
    // gives [2, 10, 3072].
    GpuTensor mid = pool.get({input.shape()[0], input.shape()[1], weights.fc1_bias_.shape()[0]});
    // fc1 must be recorded first, because the second pass reads the intermediate that the first
    // one writes.
    encode_fc1(kernels, encoder, weights, input, mid);
    encode_fc2(kernels, encoder, weights, mid, output);
}

}  // namespace vemrix

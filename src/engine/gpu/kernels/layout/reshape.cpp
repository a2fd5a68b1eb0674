/*
 * Converts between a rank-3 tensor with one hidden dimension and a rank-4 tensor with that
 * dimension split into heads. Both classes follow the same path: create builds a pipeline over the
 * shared binding table, and encode checks that the two shapes describe the same batch, sequence
 * and hidden sizes, fills the shared uniform struct and records one pass through encode_kernel.
 * The head count and head size are read from the rank-4 shape, never passed separately.
 */
#include "engine/gpu/kernels/layout/reshape.h"

namespace vemrix {

namespace {
// Shared by both kernels, which use the fifth and sixth words differently: GpuReshape stores the
// transpose flag and then the count, while GpuUnreshape stores the count and then 0. Reordering
// these fields for one kernel would break the other. Two words of padding round 24 bytes up to 32.
struct HeadsUniforms {
    uint32_t b, s, h, d, transpose_k_or_count, count_or_pad;
    uint32_t padding[2];
};
static_assert(sizeof(HeadsUniforms) == 32);

// The uniforms sit at binding 0 here, so both encode methods pass 0 as the uniform slot and bind
// input at 1 and output at 2.
constexpr LayoutEntry kHeadsEntries[] = {{0, wgpu::BufferBindingType::Uniform},
                                         {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                         {2, wgpu::BufferBindingType::Storage}};
}  // namespace

Result<GpuReshape> GpuReshape::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuReshape k;
    k.context_ = ctx;
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/kernels/layout/reshape.wgsl",
                                        "./reshape.wgsl", "Reshape Bind Group Layout",
                                        "Reshape Pipeline Layout", "Reshape Pipeline"},
                                       kHeadsEntries));
    return k;
}

void GpuReshape::encode(wgpu::CommandEncoder encoder, const GpuTensor& input,
                        const GpuTensor& output, bool transpose_k) const {
    if (input.rank() != 3) invariant_stop("Reshape input must be rank 3 [B, S, H]");
    if (output.rank() != 4)
        invariant_stop("Reshape output must be rank 4 [B, H, S, D] or [B, H, D, S]");
    const auto& in = input.shape();
    const auto& out = output.shape();
    if (in[0] != out[0]) invariant_stop("Batch dimensions must match");
    const size_t h = out[1];
    // The flag swaps the roles of the last two output axes. With 3 heads, an input of [1, 5, 12]
    // pairs with [1, 3, 5, 4] normally and with [1, 3, 4, 5] when transposed; s is 5 and d is 4 in
    // both cases.
    const size_t s = transpose_k ? out[3] : out[2];
    const size_t d = transpose_k ? out[2] : out[3];
    if (in[1] != s) invariant_stop("Sequence length dimension mismatch");
    // With the batch and sequence checks above, this makes both tensors hold the same number of
    // elements, so the count taken from the input also fits the output.
    if (h * d != in[2]) invariant_stop("Hidden size must equal heads * head_dim");
    const uint32_t count = count_or_stop(input.element_count(), "Reshape element count");
    const HeadsUniforms u{static_cast<uint32_t>(in[0]),
                          static_cast<uint32_t>(s),
                          static_cast<uint32_t>(h),
                          static_cast<uint32_t>(d),
                          transpose_k ? 1u : 0u,
                          count,
                          {0, 0}};
    encode_kernel(*context_, encoder, kernel_,
                  {"Reshape Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, input.buffer()}, {2, output.buffer()}},
                   "Reshape Bind Group",
                   "Reshape Pass",
                   element_groups_or_stop(*context_, count)});
}

Result<GpuUnreshape> GpuUnreshape::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuUnreshape k;
    k.context_ = ctx;
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/kernels/layout/unreshape.wgsl",
                                        "./unreshape.wgsl", "Unreshape Bind Group Layout",
                                        "Unreshape Pipeline Layout", "Unreshape Pipeline"},
                                       kHeadsEntries));
    return k;
}

void GpuUnreshape::encode(wgpu::CommandEncoder encoder, const GpuTensor& input,
                          const GpuTensor& output) const {
    if (input.rank() != 4) invariant_stop("Unreshape input must be rank 4 [B, H, S, D]");
    if (output.rank() != 3) invariant_stop("Unreshape output must be rank 3 [B, S, H]");
    const auto& in = input.shape();
    const auto& out = output.shape();
    if (in[0] != out[0]) invariant_stop("Batch dimensions must match");
    if (in[2] != out[1]) invariant_stop("Sequence length dimensions must match");
    // The inverse of the split: [1, 3, 5, 4] has 3 heads of size 4 and needs an output of [1, 5,
    // 12]. The transposed layout has no flag here.
    if (in[3] * in[1] != out[2]) invariant_stop("Hidden size must equal heads * head_dim");
    const uint32_t count = count_or_stop(input.element_count(), "Unreshape element count");
    // The input axes are [B, H, S, D] but the struct wants b, s, h, d, hence the order 0, 2, 1, 3.
    const HeadsUniforms u{static_cast<uint32_t>(in[0]),
                          static_cast<uint32_t>(in[2]),
                          static_cast<uint32_t>(in[1]),
                          static_cast<uint32_t>(in[3]),
                          count,
                          0,
                          {0, 0}};
    encode_kernel(*context_, encoder, kernel_,
                  {"Unreshape Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, input.buffer()}, {2, output.buffer()}},
                   "Unreshape Bind Group",
                   "Unreshape",
                   element_groups_or_stop(*context_, count)});
}

}  // namespace vemrix

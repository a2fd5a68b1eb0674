/*
 * Extracts the final sequence position of each batch entry from a rank-3 tensor with one compute
 * pass. create builds the pipeline; encode validates the source and destination sizes, passes the
 * three source dimensions as uniforms and sizes the dispatch by the values written, not by the
 * values in the source.
 */
#include "engine/gpu/kernels/layout/slice_last_token.h"

namespace vemrix {

namespace {
struct LastTokenUniforms {
    uint32_t batch_size, seq_len, vocab_size, padding;
};
static_assert(sizeof(LastTokenUniforms) == 16);
}  // namespace

Result<GpuLastTokenSlice> GpuLastTokenSlice::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuLastTokenSlice k;
    k.context_ = ctx;
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {1, wgpu::BufferBindingType::Storage},
                                   {2, wgpu::BufferBindingType::Uniform}};
    VEMRIX_TRY(k.kernel_,
               build_kernel(*ctx,
                            {"engine/gpu/kernels/layout/slice_last_token.wgsl",
                             "Last Token Slice Shader", "Last Token Slice Bind Group Layout",
                             "Last Token Slice Pipeline Layout", "Last Token Slice Pipeline"},
                            entries));
    return k;
}

void GpuLastTokenSlice::encode(wgpu::CommandEncoder encoder, const GpuTensor& src,
                               const GpuTensor& dst) const {
    if (src.rank() != 3) invariant_stop("Source must be 3D: [batch, seq, vocab]");
    const auto s = src.dims3();
    // With no positions there is no last one to copy: seq_len - 1 would wrap in unsigned
    // arithmetic.
    if (s[1] == 0) invariant_stop("Source must hold at least one position");
    // Just the number of values is compared, so the destination's rank is free. A source of [2, 5,
    // 100] needs 200 values, whether shaped [2, 100] or [2, 1, 100].
    if (dst.element_count() != s[0] * s[2])
        invariant_stop("Destination must hold batch * vocab values");
    // Called for its stop alone: the whole source must be countable in 32 bits, although the pass
    // writes a single position per batch entry.
    count_or_stop(src.element_count(), "Last Token Slice source size");
    const LastTokenUniforms u{static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]),
                              static_cast<uint32_t>(s[2]), 0};
    encode_kernel(*context_, encoder, kernel_,
                  {"Last Token Slice Uniforms",
                   &u,
                   sizeof(u),
                   2,
                   {{0, src.buffer()}, {1, dst.buffer()}},
                   "Last Token Slice Bind Group",
                   "Last Token Slice Pass",
                   element_groups_or_stop(*context_, s[0] * s[2])});
}

}  // namespace vemrix

/*
 * Records one compute pass that edits attention scores in place according to a padding mask, a
 * causal flag and the number of key slots in use. encode checks the mask against the four score
 * dimensions, packs sizes and flags into a uniform block and sizes the dispatch by the total
 * number of scores. The pipeline and context come from create, which must run first.
 */
#include "engine/gpu/kernels/apply_mask.h"

namespace vemrix {

namespace {
// Nine 4-byte fields and three padding words give 48 bytes, a multiple of 16.
struct ApplyMaskUniforms {
    uint32_t batch_size, num_heads, query_len, logical_key_len, key_stride, is_causal,
        position_offset, mask_batch, total;
    uint32_t padding[3];
};
static_assert(sizeof(ApplyMaskUniforms) == 48);
}  // namespace

Result<GpuApplyMask> GpuApplyMask::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuApplyMask k;
    k.context_ = ctx;
    // Scores take the single writable slot, since they are both input and result; the mask is
    // read-only and so needs a buffer of its own.
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::Storage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage}};
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/kernels/apply_mask.wgsl",
                                        "./apply_mask.wgsl", "Apply Mask Bind Group Layout",
                                        "Apply Mask Pipeline Layout", "Apply Mask Pipeline"},
                                       entries));
    return k;
}

void GpuApplyMask::encode(wgpu::CommandEncoder encoder, const GpuTensor& scores,
                          const GpuTensor& mask, bool is_causal, uint32_t position_offset,
                          uint32_t logical_key_len) const {
    const auto s = scores.dims4();
    if (mask.rank() < 2) invariant_stop("Mask must have at least two dimensions");
    // The mask has to span the full key stride of the scores, not just the keys in use. With 128
    // key slots of which 10 are filled, the mask is 128 wide, key_stride is 128 and
    // logical_key_len is 10.
    if (s[3] != mask.shape()[1]) invariant_stop("Mask and Score physical widths must match");
    if (mask.shape()[0] != 1 && mask.shape()[0] != s[0])
        invariant_stop("Mask batch must be 1 or match the scores' batch");
    // is_causal travels as 0 or 1 because WGSL does not allow bool in a uniform buffer. mask_batch
    // carries the mask's row count, which tells a single shared row from one row per batch entry.
    // Scores of [2, 8, 10, 128] give a total of 20480.
    const ApplyMaskUniforms u{static_cast<uint32_t>(s[0]),
                              static_cast<uint32_t>(s[1]),
                              static_cast<uint32_t>(s[2]),
                              logical_key_len,
                              static_cast<uint32_t>(s[3]),
                              is_causal ? 1u : 0u,
                              position_offset,
                              static_cast<uint32_t>(mask.shape()[0]),
                              count_or_stop(scores.element_count(), "ApplyMask element count"),
                              {0, 0, 0}};
    encode_kernel(*context_, encoder, kernel_,
                  {"Apply Mask Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, scores.buffer()}, {2, mask.buffer()}},
                   "Apply Mask Bind Group",
                   "ApplyMask",
                   element_groups_or_stop(*context_, u.total),
                   "ApplyMask"});
}

}  // namespace vemrix

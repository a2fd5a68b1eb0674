/*
 * Joins two rank-4 tensors along a chosen axis in one compute pass. create builds the pipeline and
 * keeps the context; encode then checks the shapes on the CPU, packs them into a uniform block and
 * hands that block, the three storage buffers and the workgroup count to encode_kernel. The span
 * form of encode forwards its first two tensors to the pairwise form, where the shape checks and
 * the recording live.
 */
#include "engine/gpu/kernels/layout/concatenate.h"

namespace vemrix {

namespace {
// The padding brings 14 words up to 16, so the block is 64 bytes, a multiple of 16. The assert
// catches a field change that alters this size.
struct ConcatUniforms {
    uint32_t out_shape[4], a_shape[4], b_shape[4];
    uint32_t concat_axis, count;
    uint32_t padding[2];
};
static_assert(sizeof(ConcatUniforms) == 64);
}  // namespace

Result<GpuConcatenate> GpuConcatenate::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuConcatenate k;
    k.context_ = ctx;
    // These slots must agree with encode, which binds a at 0, b at 1, the output at 2 and the
    // uniforms at 3.
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::Storage},
                                   {3, wgpu::BufferBindingType::Uniform}};
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/kernels/layout/concatenate.wgsl",
                                        "concatenate.wgsl", "Concat Bind Group Layout", nullptr,
                                        "Concat Pipeline"},
                                       entries));
    return k;
}

void GpuConcatenate::encode(wgpu::CommandEncoder encoder, std::span<const GpuTensor* const> inputs,
                            const GpuTensor& output, size_t axis) const {
    if (inputs.size() < 2) invariant_stop("Concat expects two inputs");
    encode(encoder, *inputs[0], *inputs[1], output, axis);
}

void GpuConcatenate::encode(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                            const GpuTensor& output, size_t axis) const {
    if (a.rank() != 4 || b.rank() != 4) invariant_stop("Concat kernel requires 4D tensors");
    if (axis >= 4) invariant_stop("Concat axis out of bounds for 4D tensor");
    std::vector<size_t> expected = a.shape();
    // The axis was checked above, so the indexing is in range. Joining [1, 8, 5, 64] and [1, 8, 1,
    // 64] on axis 2 expects [1, 8, 6, 64].
    expected[axis] += b.shape()[axis];
    bool agree = true;
    for (size_t i = 0; i < 4; ++i)
        if (i != axis && a.shape()[i] != b.shape()[i]) agree = false;
    if (!agree || output.shape() != expected)
        invariant_stopf("Concat output shape {} doesn't match expected {}",
                        format_shape(output.shape()), format_shape(expected));
    ConcatUniforms u{};
    for (size_t i = 0; i < 4; ++i) {
        u.out_shape[i] = static_cast<uint32_t>(output.shape()[i]);
        u.a_shape[i] = static_cast<uint32_t>(a.shape()[i]);
        u.b_shape[i] = static_cast<uint32_t>(b.shape()[i]);
    }
    u.concat_axis = static_cast<uint32_t>(axis);
    // For a non-empty output, no size exceeds the element count, so this stop also covers the
    // 32-bit casts above.
    u.count = count_or_stop(output.element_count(), "Concat element count");
    encode_kernel(*context_, encoder, kernel_,
                  {"Concat Uniforms",
                   &u,
                   sizeof(u),
                   3,
                   {{0, a.buffer()}, {1, b.buffer()}, {2, output.buffer()}},
                   "Concat Bind Group",
                   "Concat Pass",
                   element_groups_or_stop(*context_, u.count)});
}

}  // namespace vemrix

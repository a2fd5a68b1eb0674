/*
 * Multiplies the f32 elements of a tensor by one factor in a GPU compute pass, either over the
 * same buffer or into a second one. create() builds a pipeline for each form and keeps the
 * context, so it has to succeed before either encode method is used. Each encode call then packs
 * the element count and factor into a uniform block and passes it, the buffers and a workgroup
 * count to encode_kernel.
 */
#include "engine/gpu/kernels/scale/scale.h"

namespace vemrix {

namespace {
// Uploaded as raw bytes through &u and sizeof(u), so field order and widths are part of the
// contract with the shaders. Two 4-byte values take 8 bytes, and the padding words bring the block
// to 16.
struct ScaleUniforms {
    uint32_t size;
    float scale;
    uint32_t padding[2];
};
static_assert(sizeof(ScaleUniforms) == 16);
}  // namespace

Result<GpuScale> GpuScale::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuScale k;
    k.context_ = ctx;
    // One writable binding serves as source and destination. The other layout needs distinct
    // buffers, because WebGPU rejects a buffer bound both read-only and writable in the same
    // dispatch.
    const LayoutEntry in_place[] = {{0, wgpu::BufferBindingType::Uniform},
                                    {1, wgpu::BufferBindingType::Storage}};
    const LayoutEntry out_of_place[] = {{0, wgpu::BufferBindingType::Uniform},
                                        {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                        {2, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(k.in_place_,
               build_kernel(*ctx,
                            {"engine/gpu/kernels/scale/scale.wgsl", "./scale.wgsl",
                             "Scale Bind Group Layout", "Scale Pipeline Layout", "Scale Pipeline"},
                            in_place));
    VEMRIX_TRY(k.out_of_place_,
               build_kernel(*ctx,
                            {"engine/gpu/kernels/scale/out_of_place.wgsl",
                             "./out_of_place.wgsl", "Scale Out-of-Place Bind Group Layout",
                             "Out of Place Scale Pipeline Layout", "Out of Place  Scale Pipeline"},
                            out_of_place));
    return k;
}

void GpuScale::encode_in_place(wgpu::CommandEncoder encoder, const GpuTensor& data,
                               float scale) const {
    const ScaleUniforms u{
        count_or_stop(data.element_count(), "Scale element count"), scale, {0, 0}};
    encode_kernel(*context_, encoder, in_place_,
                  {"Scale Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, data.buffer()}},
                   "Scale Bind Group",
                   "Scale Pass",
                   element_groups_or_stop(*context_, u.size)});
}

void GpuScale::encode_out_of_place(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                   const GpuTensor& output, float scale) const {
    // Counts are compared, not shapes: a [2, 3] input may go into a [6] output. The pass is sized
    // by the input's count, so a larger output is accepted.
    if (output.element_count() < input.element_count())
        invariant_stop("Scale output is smaller than its input");
    const ScaleUniforms u{
        count_or_stop(input.element_count(), "Scale element count"), scale, {0, 0}};
    encode_kernel(*context_, encoder, out_of_place_,
                  {"Scale Out-of-Place Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, input.buffer()}, {2, output.buffer()}},
                   "Scale Out-of-Place Bind Group",
                   "Scale Out-of-Place Pass",
                   element_groups_or_stop(*context_, u.size)});
}

}  // namespace vemrix

/*
 * Builds and runs the pipelines that copy elements from one storage buffer to another under a
 * small uniform block. build_copy_kernel returns a record holding the pipeline, its bind group
 * layout and the context; record_copy_pass later uses all three to bind the buffers and record a
 * dispatch.
 */
#include "engine/gpu/kernels/layout/copy_kernel.h"

#include "engine/gpu/device/tensor.h"

namespace vemrix {

Result<CopyKernelRecord> build_copy_kernel(const std::shared_ptr<WgpuContext>& ctx,
                                           const char* wgsl_path, const char* module_label,
                                           const char* name) {
    CopyKernelRecord rec;
    rec.context = ctx;
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {1, wgpu::BufferBindingType::Storage},
                                   {2, wgpu::BufferBindingType::Uniform}};
    const std::string n = name;
    // The layout is stored in the record because each later bind group is created against it. The
    // pipeline layout and shader module are needed just to create the pipeline, so they stay local
    // to the lambda.
    VEMRIX_TRY_STATUS(build_in_error_scope(*ctx, name, [&] {
        rec.kernel.layout =
            create_bind_group_layout(*ctx, (n + " Bind Group Layout").c_str(), entries);
        auto pl =
            create_pipeline_layout(*ctx, (n + " Pipeline Layout").c_str(), rec.kernel.layout.get());
        auto module = create_shader_module(*ctx, module_label, wgsl_source(wgsl_path));
        rec.kernel.pipeline = create_compute_pipeline(*ctx, (n + " Pipeline").c_str(), pl.get(),
                                                      module.get(), "main");
    }));
    return rec;
}

void record_copy_pass(const CopyKernelRecord& rec, wgpu::CommandEncoder encoder, const char* name,
                      const GpuTensor& src, const GpuTensor& dst, const void* uniforms,
                      size_t uniform_size, uint64_t count) {
    WgpuContext& ctx = *rec.context;
    // Each workgroup covers 256 elements, so 1000 elements need 4 groups. The split keeps every
    // dispatch dimension within the device limit, and a count that cannot be split stops here.
    auto groups =
        split_workgroups(div_ceil(count, 256), ctx.limits().maxComputeWorkgroupsPerDimension);
    if (!groups.ok()) invariant_stop(groups.error().to_string());
    const std::string n = name;
    auto ub = create_uniform_buffer(ctx, (n + " Uniforms").c_str(), uniforms, uniform_size);
    const BindEntry entries[] = {{0, src.buffer()}, {1, dst.buffer()}, {2, ub.get()}};
    auto bg = create_bind_group(ctx, (n + " Bind Group").c_str(), rec.kernel.layout.get(), entries);
    record_pass(ctx, encoder, n + " Pass", rec.kernel.pipeline.get(), bg.get(), *groups);
}

}  // namespace vemrix

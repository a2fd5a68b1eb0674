/*
 * Builds the WebGPU objects a compute kernel needs and records its dispatches. Layout entries
 * become a bind group layout and then a pipeline layout, which joins a WGSL module to form a
 * pipeline; buffers are bound against the same group layout, and record_pass puts pipeline and
 * bind group into a compute pass. The workgroup helpers turn 64-bit counts into 32-bit ones within
 * the device limit before anything is recorded. Created handles are adopted by reference wrappers
 * that pass to the caller.
 */
#include "engine/gpu_ops/kernel.h"

#include <limits>

#include "engine/base/error.h"

namespace vemrix {

// Spreads a count too long for x over x and y, rounding y up. With a limit of 65535, a count of
// 100000 gives x = 65535 and y = 2, so 131070 groups run and the last 31070 have linear indices
// past the count. A count of 0 gives x = 0, which record_pass does not dispatch.
Result<Workgroups> split_workgroups(uint64_t count, uint32_t limit, uint64_t z) {
    Workgroups g;
    // Refused first because the limit is the divisor below.
    if (limit == 0) return Error("the device allows no workgroups");
    if (count <= limit) {
        g.x = static_cast<uint32_t>(count);
        g.y = 1;
    } else {
        uint64_t y = div_ceil(count, limit);
        // The comparison is made in 64 bits, so the later cast to 32 bits cannot lose anything: y
        // is at most the limit.
        if (y > limit)
            return make_error("dispatch of {} workgroups exceeds the device limit of {} x {}",
                              count, limit, limit);
        g.x = limit;
        g.y = static_cast<uint32_t>(y);
    }
    if (z > limit)
        return make_error("dispatch of {} workgroups in z exceeds the device limit of {}", z,
                          limit);
    g.z = static_cast<uint32_t>(z);
    return g;
}

// Takes the three dimensions as they are, with no splitting. The output is written only on
// success.
Status check_workgroups(uint64_t x, uint64_t y, uint64_t z, uint32_t limit, Workgroups& out) {
    if (x > limit || y > limit || z > limit)
        return make_error(
            "dispatch of {} x {} x {} workgroups exceeds the device limit of {} per dimension", x,
            y, z, limit);
    out = Workgroups{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)};
    return ok_status();
}

// Accepts 4294967295 and refuses 4294967296; the name passed in says in the error which quantity
// was too large.
Result<uint32_t> checked_u32(uint64_t value, const char* what) {
    if (value > std::numeric_limits<uint32_t>::max())
        return make_error("{} of {} does not fit the kernel's 32-bit indices", what, value);
    return static_cast<uint32_t>(value);
}

wgpu::BindGroupLayoutRef create_bind_group_layout(WgpuContext& ctx, const char* label,
                                                  std::span<const LayoutEntry> entries) {
    // The descriptor below points into this vector, so it has to live until the create call
    // returns.
    std::vector<wgpu::BindGroupLayoutEntry> e(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        e[i] = wgpu::BindGroupLayoutEntry{};
        e[i].binding = entries[i].binding;
        e[i].visibility = wgpu::ShaderStage::Compute;
        e[i].buffer.type = entries[i].type;
        e[i].buffer.hasDynamicOffset = entries[i].dynamic_offset ? 1u : 0u;
        // Zero states no minimum, so WebGPU checks the bound size against the shader when a
        // dispatch is recorded and not when the pipeline is created.
        e[i].buffer.minBindingSize = 0;
    }
    wgpu::BindGroupLayoutDescriptor d{};
    d.label = wgpu::sv(label);
    d.entryCount = e.size();
    d.entries = e.data();
    return wgpu::BindGroupLayoutRef::adopt(
        wgpu::api().deviceCreateBindGroupLayout(ctx.device(), &d));
}

// The single layout becomes group 0, the index record_pass binds to. The descriptor points at the
// by-value parameter, which lives through the call.
wgpu::PipelineLayoutRef create_pipeline_layout(WgpuContext& ctx, const char* label,
                                               wgpu::BindGroupLayout layout) {
    wgpu::PipelineLayoutDescriptor d{};
    d.label = wgpu::sv(label);
    d.bindGroupLayoutCount = 1;
    d.bindGroupLayouts = &layout;
    return wgpu::PipelineLayoutRef::adopt(wgpu::api().deviceCreatePipelineLayout(ctx.device(), &d));
}

wgpu::ShaderModuleRef create_shader_module(WgpuContext& ctx, const char* label,
                                           std::string_view source) {
    // WGSL text travels as a struct chained to the module descriptor, and sType is how the
    // implementation recognizes it. The length is given explicitly, so the source needs no
    // terminating NUL.
    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.chain.next = nullptr;
    wgsl.chain.sType = wgpu::SType::ShaderSourceWGSL;
    wgsl.code = wgpu::sv(source.data(), source.size());
    wgpu::ShaderModuleDescriptor d{};
    d.nextInChain = &wgsl.chain;
    d.label = wgpu::sv(label);
    return wgpu::ShaderModuleRef::adopt(wgpu::api().deviceCreateShaderModule(ctx.device(), &d));
}

// WebGPU reports invalid shaders or layouts through the device's error reporting, so a returned
// handle alone does not prove that the pipeline is valid.
wgpu::ComputePipelineRef create_compute_pipeline(WgpuContext& ctx, const char* label,
                                                 wgpu::PipelineLayout layout,
                                                 wgpu::ShaderModule module,
                                                 const char* entry_point) {
    wgpu::ComputePipelineDescriptor d{};
    d.label = wgpu::sv(label);
    d.layout = layout;
    d.compute.module = module;
    d.compute.entryPoint = wgpu::sv(entry_point);
    return wgpu::ComputePipelineRef::adopt(
        wgpu::api().deviceCreateComputePipeline(ctx.device(), &d));
}

wgpu::BufferRef create_uniform_buffer(WgpuContext& ctx, const char* label, const void* bytes,
                                      size_t size) {
    // WebGPU works in multiples of 4 bytes for buffer writes and mapped creation, so the length is
    // padded, with 4 as the least even for size 0. The unpadded size is passed on as the length of
    // the source bytes.
    uint64_t n = size < 4 ? 4 : round_up4(size);
    return create_raw_buffer(ctx.device(), label, n, wgpu::BufferUsage::Uniform, bytes, size);
}

wgpu::BindGroupRef create_bind_group(WgpuContext& ctx, const char* label,
                                     wgpu::BindGroupLayout layout,
                                     std::span<const BindEntry> entries) {
    std::vector<wgpu::BindGroupEntry> e(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        e[i] = wgpu::BindGroupEntry{};
        // Entries are matched to the layout by binding number, not by their position in the span.
        e[i].binding = entries[i].binding;
        e[i].buffer = entries[i].buffer;
        e[i].offset = 0;
        e[i].size = wgpu::kWholeSize;
    }
    wgpu::BindGroupDescriptor d{};
    d.label = wgpu::sv(label);
    d.layout = layout;
    d.entryCount = e.size();
    d.entries = e.data();
    return wgpu::BindGroupRef::adopt(wgpu::api().deviceCreateBindGroup(ctx.device(), &d));
}

void record_pass(WgpuContext& ctx, wgpu::CommandEncoder encoder, const std::string& label,
                 wgpu::ComputePipeline pipeline, wgpu::BindGroup bind_group, Workgroups groups,
                 const char* profile_label, std::span<const uint32_t> dynamic_offsets) {
    const wgpu::Api& a = wgpu::api();
    wgpu::ComputePassDescriptor pd{};
    pd.label = wgpu::sv(label.c_str(), label.size());
    // Declared outside the branch because the pass descriptor keeps a pointer to it until the pass
    // begins.
    wgpu::PassTimestampWrites tw{};
    // Also declared at function level: once taken, the profiler lock is held until the pass has
    // been recorded and ended. A null profile label leaves it empty.
    std::unique_lock<std::mutex> scope_lock;
    if (profile_label != nullptr) {
        GpuProfiler& prof = ctx.profiler();
        scope_lock = prof.lock();
        // When no scope is granted, the pass is recorded all the same, without timestamps.
        if (auto q = prof.open_scope(profile_label)) {
            tw.querySet = prof.query_set();
            tw.beginningOfPassWriteIndex = q->first;
            tw.endOfPassWriteIndex = q->second;
            pd.timestampWrites = &tw;
        }
    }
    auto pass = wgpu::ComputePassEncoderRef::adopt(a.commandEncoderBeginComputePass(encoder, &pd));
    a.computePassEncoderSetPipeline(pass.get(), pipeline);
    // WebGPU assigns dynamic offsets to the dynamic bindings in order of binding number, so the
    // span must follow that order.
    a.computePassEncoderSetBindGroup(pass.get(), 0, bind_group, dynamic_offsets.size(),
                                     dynamic_offsets.empty() ? nullptr : dynamic_offsets.data());
    // An empty dispatch is skipped, but the pass still begins and ends, so the timestamps of an
    // opened scope are still written.
    if (groups.x > 0 && groups.y > 0 && groups.z > 0)
        a.computePassEncoderDispatchWorkgroups(pass.get(), groups.x, groups.y, groups.z);
    // The encoder cannot be finished while a pass is open, and releasing the pass reference does
    // not stand in for ending it.
    a.computePassEncoderEnd(pass.get());
}

}  // namespace vemrix

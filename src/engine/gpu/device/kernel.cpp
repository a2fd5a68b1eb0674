/*
 * Builds compute kernels and records their calls into a command encoder. `build_kernel` makes the
 * bind-group layout, shader module and pipeline inside one error scope, and `encode_kernel` later
 * combines that record with a new uniform buffer and bind group and hands both to `record_pass`.
 * The sizing functions turn 64-bit counts into `Workgroups` within the device limit before a call
 * is recorded, either as error values or, in the `_or_stop` forms, by stopping. Two process-wide
 * atomics are shared: the pass counter and the limit override.
 */
#include "engine/gpu/device/kernel.h"

#include <atomic>
#include <limits>

#include "engine/base/error.h"
#include "engine/gpu/device/traffic.h"

namespace vemrix {

// With a limit of 65535, a count of 70000 becomes x = 65535 and y = 2, which is 131070 groups, so
// the shader must discard the surplus. A count of 0 gives x = 0, which `record_pass` takes as
// nothing to dispatch.
Result<Workgroups> split_workgroups(uint64_t count, uint32_t limit, uint64_t z) {
    Workgroups g;
    // Has to come before `div_ceil`, which would otherwise divide by zero for any positive count.
    if (limit == 0) return Error("the device allows no workgroups");
    if (count <= limit) {
        g.x = static_cast<uint32_t>(count);
        g.y = 1;
    } else {
        uint64_t y = div_ceil(count, limit);
        // Tested while y still has 64 bits; narrowing first could wrap a huge count into a small,
        // accepted value.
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

// Unlike `split_workgroups`, this never reshapes a dispatch: a dimension over the limit is an
// error. `out` is written only on success and keeps its old value otherwise.
Status check_workgroups(uint64_t x, uint64_t y, uint64_t z, uint32_t limit, Workgroups& out) {
    if (x > limit || y > limit || z > limit)
        return make_error(
            "dispatch of {} x {} x {} workgroups exceeds the device limit of {} per dimension", x,
            y, z, limit);
    out = Workgroups{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)};
    return ok_status();
}

Result<uint32_t> checked_u32(uint64_t value, const char* what) {
    if (value > std::numeric_limits<uint32_t>::max())
        return make_error("{} of {} does not fit the kernel's 32-bit indices", what, value);
    return static_cast<uint32_t>(value);
}

wgpu::BindGroupLayoutRef create_bind_group_layout(WgpuContext& ctx, const char* label,
                                                  std::span<const LayoutEntry> entries) {
    std::vector<wgpu::BindGroupLayoutEntry> e(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        e[i] = wgpu::BindGroupLayoutEntry{};
        e[i].binding = entries[i].binding;
        e[i].visibility = wgpu::ShaderStage::Compute;
        e[i].buffer.type = entries[i].type;
        e[i].buffer.hasDynamicOffset = entries[i].dynamic_offset ? 1u : 0u;
        // Zero means no minimum is declared in the layout, so WebGPU compares the bound size with
        // what the shader needs at dispatch time instead of when the bind group is created.
        e[i].buffer.minBindingSize = 0;
    }
    wgpu::BindGroupLayoutDescriptor d{};
    d.label = wgpu::sv(label);
    d.entryCount = e.size();
    d.entries = e.data();
    return wgpu::BindGroupLayoutRef::adopt(
        wgpu::api().deviceCreateBindGroupLayout(ctx.device(), &d));
}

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
    wgpu::ShaderSourceWGSL wgsl{};
    // The WGSL text travels as a chained struct: the descriptor points at this header and `sType`
    // tells the implementation how to read it. Both structs are locals, so they stay alive through
    // the create call below.
    wgsl.chain.next = nullptr;
    wgsl.chain.sType = wgpu::SType::ShaderSourceWGSL;
    wgsl.code = wgpu::sv(source.data(), source.size());
    wgpu::ShaderModuleDescriptor d{};
    d.nextInChain = &wgsl.chain;
    d.label = wgpu::sv(label);
    return wgpu::ShaderModuleRef::adopt(wgpu::api().deviceCreateShaderModule(ctx.device(), &d));
}

wgpu::ComputePipelineRef create_compute_pipeline(WgpuContext& ctx, const char* label,
                                                 wgpu::PipelineLayout layout,
                                                 wgpu::ShaderModule module,
                                                 const char* entry_point,
                                                 std::span<const wgpu::ConstantEntry> constants) {
    wgpu::ComputePipelineDescriptor d{};
    d.compute.constantCount = constants.size();
    d.compute.constants = constants.empty() ? nullptr : constants.data();
    d.label = wgpu::sv(label);
    d.layout = layout;
    d.compute.module = module;
    d.compute.entryPoint = wgpu::sv(entry_point);
    return wgpu::ComputePipelineRef::adopt(
        wgpu::api().deviceCreateComputePipeline(ctx.device(), &d));
}

wgpu::BufferRef create_uniform_buffer(WgpuContext& ctx, const char* label, const void* bytes,
                                      size_t size) {
    // An empty record still gets 4 bytes, because a buffer of zero bytes cannot be bound. The
    // unrounded `size` is passed along with `n`, keeping the length of the source data apart from
    // the length of the buffer.
    uint64_t n = size < 4 ? 4 : round_up4(size);
    return create_raw_buffer(ctx.device(), label, n, wgpu::BufferUsage::Uniform, bytes, size);
}

// Each entry binds its buffer from offset 0 to the end, which is why the check below looks at the
// size of the whole buffer. The storage limit is applied to every non-null entry, including the
// uniform buffer that `encode_kernel` puts first.
wgpu::BindGroupRef create_bind_group(WgpuContext& ctx, const char* label,
                                     wgpu::BindGroupLayout layout,
                                     std::span<const BindEntry> entries) {
    std::vector<wgpu::BindGroupEntry> e(entries.size());
    const uint64_t limit = ctx.storage_binding_limit();
    for (size_t i = 0; i < entries.size(); ++i) {
        // Every binding is planned to fit the context's limit (row ranges,
        // sub-batches); one that does not is a planning fault, caught here
        // rather than as a device error of the whole frame.
        if (entries[i].buffer != nullptr) {
            const uint64_t size = wgpu::api().bufferGetSize(entries[i].buffer);
            if (size > limit)
                invariant_stopf(
                    "{}: binding {} of {} bytes exceeds the storage-binding limit of {} bytes",
                    label, entries[i].binding, size, limit);
        }
        e[i] = wgpu::BindGroupEntry{};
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

namespace {
// Relaxed ordering is enough here, as the number is only a tally and no other data is published
// through it.
std::atomic<uint64_t> g_recorded_passes{0};
}  // namespace

uint64_t recorded_pass_count() { return g_recorded_passes.load(std::memory_order_relaxed); }

void record_pass(WgpuContext& ctx, wgpu::CommandEncoder encoder, const std::string& label,
                 wgpu::ComputePipeline pipeline, wgpu::BindGroup bind_group, Workgroups groups,
                 const char* profile_label, std::span<const uint32_t> dynamic_offsets) {
    // Counts the pass even if its groups are empty, whereas `count_gpu_dispatch` below runs only
    // for a real dispatch; the two totals can therefore differ.
    g_recorded_passes.fetch_add(1, std::memory_order_relaxed);
    const wgpu::Api& a = wgpu::api();
    wgpu::ComputePassDescriptor pd{};
    pd.label = wgpu::sv(label.c_str(), label.size());
    // Declared outside the profiling block because `pd` keeps a pointer to it, which must stay
    // valid until the pass has begun.
    wgpu::PassTimestampWrites tw{};
    // Also outlives the block: once taken, the profiler lock is held until this function returns,
    // so profiled passes are recorded one at a time.
    std::unique_lock<std::mutex> scope_lock;
    if (profile_label != nullptr) {
        GpuProfiler& prof = ctx.profiler();
        scope_lock = prof.lock();
        // `open_scope` takes no lock itself and relies on the one acquired just above. When it
        // returns nothing, the pass is still recorded, only without timestamps.
        if (auto q = prof.open_scope(profile_label)) {
            tw.querySet = prof.query_set();
            tw.beginningOfPassWriteIndex = q->first;
            tw.endOfPassWriteIndex = q->second;
            pd.timestampWrites = &tw;
        }
    }
    auto pass = wgpu::ComputePassEncoderRef::adopt(a.commandEncoderBeginComputePass(encoder, &pd));
    a.computePassEncoderSetPipeline(pass.get(), pipeline);
    a.computePassEncoderSetBindGroup(pass.get(), 0, bind_group, dynamic_offsets.size(),
                                     dynamic_offsets.empty() ? nullptr : dynamic_offsets.data());
    // A zero in any dimension means there is no work, as for a tensor without elements. The pass
    // is still begun and ended, so the encoder is left in a usable state.
    if (groups.x > 0 && groups.y > 0 && groups.z > 0) {
        a.computePassEncoderDispatchWorkgroups(pass.get(), groups.x, groups.y, groups.z);
        count_gpu_dispatch();
    }
    a.computePassEncoderEnd(pass.get());
}

}  // namespace vemrix

namespace vemrix {

namespace {
// Zero means no override, in which case the device's own limit applies.
std::atomic<uint32_t> g_limit_override{0};
}  // namespace

Result<GpuKernel> build_kernel(WgpuContext& ctx, const KernelLabels& labels,
                               std::span<const LayoutEntry> entries) {
    GpuKernel k;
    // The lambda fills `k` by reference, while the pipeline layout and the module are released
    // when it ends; a created pipeline no longer needs the caller's handles to them.
    VEMRIX_TRY_STATUS(build_in_error_scope(ctx, labels.pipeline_label, [&] {
        k.layout = create_bind_group_layout(ctx, labels.layout_label, entries);
        auto pl = create_pipeline_layout(ctx, labels.pipeline_layout_label, k.layout.get());
        auto module = create_shader_module(ctx, labels.module_label, wgsl_source(labels.wgsl_path));
        k.pipeline =
            create_compute_pipeline(ctx, labels.pipeline_label, pl.get(), module.get(), "main");
    }));
    // Catches a handle that came back null although the error scope reported nothing.
    if (!k.pipeline || !k.layout)
        return make_error("building kernel {} failed", labels.pipeline_label);
    return k;
}

void encode_kernel(WgpuContext& ctx, wgpu::CommandEncoder encoder, const GpuKernel& kernel,
                   const KernelCall& call) {
    auto ub = create_uniform_buffer(ctx, call.uniforms_label, call.uniforms, call.uniform_size);
    std::vector<BindEntry> entries;
    // Owns the substitute buffers until the bind group exists. `BindEntry` holds only a raw
    // handle, so without this vector a placeholder would be released before `create_bind_group`
    // could use it.
    std::vector<wgpu::BufferRef> placeholders;
    entries.push_back({call.uniform_binding, ub.get()});
    const wgpu::Api& a = wgpu::api();
    for (const BindEntry& e : call.buffers) {
        // A null handle is treated like a buffer of zero bytes, and the null test comes first so
        // that the size query never sees one. The binding number is kept, so the entries still
        // match the kernel's layout.
        if (e.buffer == nullptr || a.bufferGetSize(e.buffer) == 0) {
            placeholders.push_back(create_raw_buffer(ctx.device(), "empty tensor placeholder", 4,
                                                     wgpu::BufferUsage::Storage));
            entries.push_back({e.binding, placeholders.back().get()});
        } else {
            entries.push_back(e);
        }
    }
    auto bg = create_bind_group(ctx, call.bind_group_label, kernel.layout.get(), entries);
    record_pass(ctx, encoder, call.pass_label, kernel.pipeline.get(), bg.get(), call.groups,
                call.profile_label);
}

Result<uint32_t> checked_count(uint64_t count, const char* what) {
    // Exactly 2^31 elements still pass; the cast is lossless because the limit lies below 2^32.
    if (count > kMaxKernelElements)
        return make_error("{} of {} exceeds the kernels' limit of {} elements", what, count,
                          kMaxKernelElements);
    return static_cast<uint32_t>(count);
}

uint32_t workgroup_limit(const WgpuContext& ctx) {
    const uint32_t o = g_limit_override.load(std::memory_order_relaxed);
    return o != 0 ? o : ctx.limits().maxComputeWorkgroupsPerDimension;
}

void set_workgroup_limit_for_testing(uint32_t limit) {
    g_limit_override.store(limit, std::memory_order_relaxed);
}

// 1000 elements in groups of 256 need 4 workgroups. With the limit lowered to 3, these become x =
// 3 and y = 2, so 6 groups run and two of them are surplus. `group_size` must not be zero, as it
// is the divisor.
Result<Workgroups> element_workgroups(const WgpuContext& ctx, uint64_t count, uint32_t group_size) {
    return split_workgroups(div_ceil(count, group_size), workgroup_limit(ctx));
}

Result<Workgroups> row_workgroups(const WgpuContext& ctx, uint64_t rows) {
    return split_workgroups(rows, workgroup_limit(ctx));
}

}  // namespace vemrix

namespace vemrix {

// A failed check goes to `invariant_stop` with the error text, so callers get a plain number and
// have no error to pass on.
uint32_t count_or_stop(uint64_t count, const char* what) {
    auto r = checked_count(count, what);
    if (!r.ok()) invariant_stop(r.error().to_string());
    return *r;
}

Workgroups element_groups_or_stop(const WgpuContext& ctx, uint64_t count, uint32_t group_size) {
    auto r = element_workgroups(ctx, count, group_size);
    if (!r.ok()) invariant_stop(r.error().to_string());
    return *r;
}

Workgroups row_groups_or_stop(const WgpuContext& ctx, uint64_t rows) {
    auto r = row_workgroups(ctx, rows);
    if (!r.ok()) invariant_stop(r.error().to_string());
    return *r;
}

}  // namespace vemrix

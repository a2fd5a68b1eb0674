// The pattern every compute kernel follows: compiled once into a record
// (shader module from an embedded WGSL source, bind-group layout, pipeline
// layout, pipeline), and recorded per call as one compute pass with a fresh
// uniform buffer and bind group. Kernels never submit or wait.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/gpu/device/context.h"

namespace vemrix {

// The embedded WGSL source of a file under src/ (for example
// "engine/gpu/kernels/linear.wgsl") with its `#include` lines replaced by
// the pieces they name (compose_wgsl, once per path); stops when it is not
// embedded or does not compose.
std::string_view wgsl_source(std::string_view path);
// Every embedded path, for tests.
std::vector<std::string_view> wgsl_source_paths();

struct GpuKernel {
    wgpu::ComputePipelineRef pipeline;
    wgpu::BindGroupLayoutRef layout;
};

struct LayoutEntry {
    uint32_t binding;
    wgpu::BufferBindingType type;
    bool dynamic_offset = false;
};

struct BindEntry {
    uint32_t binding;
    wgpu::Buffer buffer;
};

// Workgroup counts of one dispatch.
struct Workgroups {
    uint32_t x = 1, y = 1, z = 1;
    bool operator==(const Workgroups&) const = default;
};

// ceil(n / d) on 64-bit sizes.
inline uint64_t div_ceil(uint64_t n, uint64_t d) { return (n + d - 1) / d; }

// A 1-D count of workgroups spread over x and y when it exceeds the
// per-dimension limit: x = limit, y = ceil(count / limit). The shader rebuilds
// the linear index as workgroup_id.y * num_workgroups.x + workgroup_id.x and
// returns when it is past the end. Counts that do not fit even then are an
// error.
Result<Workgroups> split_workgroups(uint64_t count, uint32_t limit, uint64_t z = 1);
// Checks every dimension of a dispatch against the limit.
Status check_workgroups(uint64_t x, uint64_t y, uint64_t z, uint32_t limit, Workgroups& out);
// A size that a shader reads as u32; an error instead of silent truncation.
Result<uint32_t> checked_u32(uint64_t value, const char* what);

// Construction helpers, run inside one error scope by `build_kernel_set`.
wgpu::BindGroupLayoutRef create_bind_group_layout(WgpuContext& ctx, const char* label,
                                                  std::span<const LayoutEntry> entries);
wgpu::PipelineLayoutRef create_pipeline_layout(WgpuContext& ctx, const char* label,
                                               wgpu::BindGroupLayout layout);
wgpu::ShaderModuleRef create_shader_module(WgpuContext& ctx, const char* label,
                                           std::string_view source);
wgpu::ComputePipelineRef create_compute_pipeline(WgpuContext& ctx, const char* label,
                                                 wgpu::PipelineLayout layout,
                                                 wgpu::ShaderModule module,
                                                 const char* entry_point,
                                                 std::span<const wgpu::ConstantEntry> constants = {});

// Runs `build` inside an error scope: a compilation or validation error of
// the construction becomes an error value naming `what`.
template <typename F>
Status build_in_error_scope(WgpuContext& ctx, const char* what, F&& build) {
    ctx.push_error_scopes();
    build();
    Status st = ctx.pop_error_scopes();
    if (!st.ok()) return st.error().context(fmt::format("building kernel {} failed", what));
    return ok_status();
}

// Per-call recording.
wgpu::BufferRef create_uniform_buffer(WgpuContext& ctx, const char* label, const void* bytes,
                                      size_t size);
wgpu::BindGroupRef create_bind_group(WgpuContext& ctx, const char* label,
                                     wgpu::BindGroupLayout layout,
                                     std::span<const BindEntry> entries);
// Records one compute pass; with `profile_label` the pass opens a profiler
// scope (timestamps when the profiler has room).
void record_pass(WgpuContext& ctx, wgpu::CommandEncoder encoder, const std::string& label,
                 wgpu::ComputePipeline pipeline, wgpu::BindGroup bind_group, Workgroups groups,
                 const char* profile_label = nullptr,
                 std::span<const uint32_t> dynamic_offsets = {});

// Compute passes recorded by this process so far (every `record_pass`), for
// benchmarks that report dispatches per call.
uint64_t recorded_pass_count();

template <typename T>
wgpu::BufferRef create_uniforms(WgpuContext& ctx, const char* label, const T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    return create_uniform_buffer(ctx, label, &record, sizeof(T));
}

}  // namespace vemrix

namespace vemrix {

// The labels of one single-entry kernel, as the construction steps name them.
struct KernelLabels {
    const char* wgsl_path;              // under src/, for wgsl_source
    const char* module_label;           // for example "./softmax.wgsl"
    const char* layout_label;           // "Softmax Bind Group Layout"
    const char* pipeline_layout_label;  // "Softmax Pipeline Layout" (may be null)
    const char* pipeline_label;         // "Softmax Pipeline"
};

// Compiles one kernel (module, layout, pipeline layout, pipeline "main")
// inside an error scope; a compilation error is an error value.
Result<GpuKernel> build_kernel(WgpuContext& ctx, const KernelLabels& labels,
                               std::span<const LayoutEntry> entries);

// One recorded call of a kernel: a fresh uniform buffer bound at
// `uniform_binding`, the storage buffers, a bind group and one pass.
struct KernelCall {
    const char* uniforms_label;
    const void* uniforms;
    size_t uniform_size;
    uint32_t uniform_binding;
    std::vector<BindEntry> buffers;
    const char* bind_group_label;
    std::string pass_label;
    Workgroups groups;
    const char* profile_label = nullptr;  // profiled passes only
};
// Records the call; an empty storage buffer (a tensor without elements) is
// replaced by a 4-byte one, since WebGPU cannot bind zero bytes.
void encode_kernel(WgpuContext& ctx, wgpu::CommandEncoder encoder, const GpuKernel& kernel,
                   const KernelCall& call);

// Largest element count the per-element kernels take: their invocation index
// (including surplus invocations of the last split row) stays below 2^32.
inline constexpr uint64_t kMaxKernelElements = uint64_t{1} << 31;
// The element count of a per-element kernel as u32, or an error.
Result<uint32_t> checked_count(uint64_t count, const char* what);
// Workgroups for `count` invocations in groups of `group_size`, split over
// x and y above the device's per-dimension limit.
Result<Workgroups> element_workgroups(const WgpuContext& ctx, uint64_t count,
                                      uint32_t group_size = 256);
// One workgroup per row, split over x and y above the limit.
Result<Workgroups> row_workgroups(const WgpuContext& ctx, uint64_t rows);
// The per-dimension limit the kernels split against. Tests lower it to run
// the split on small shapes; 0 restores the device's limit.
uint32_t workgroup_limit(const WgpuContext& ctx);
void set_workgroup_limit_for_testing(uint32_t limit);

}  // namespace vemrix

namespace vemrix {

// The same rules as stops, for kernels whose callers cannot meet them with
// the tensors a model makes (more than 2^31 elements).
uint32_t count_or_stop(uint64_t count, const char* what);
Workgroups element_groups_or_stop(const WgpuContext& ctx, uint64_t count,
                                  uint32_t group_size = 256);
Workgroups row_groups_or_stop(const WgpuContext& ctx, uint64_t rows);

}  // namespace vemrix

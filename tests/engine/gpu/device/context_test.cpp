// The GPU context on a real WebGPU implementation: limits read through our
// own declarations, the requested larger sizes, the memory facts and their
// log lines, the optional profiler, the lazily created inference pool and
// the context's release with its last handle.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/base/log.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

// Follows a context from its limits and memory figures through its lazily made pool to its
// release, then covers the profiler and the helpers that build and record kernels. Tests about
// pool creation, release or separate devices make contexts of their own, because they depend on a
// fresh pool or on holding the handles themselves. Kernel objects are built inside
// build_in_error_scope, which turns device errors into a Status; passes recorded into a frame
// report theirs when the frame finishes.
TEST(WgpuContext, ReadsRealLimitsAndRequestsTheLargerSizes) {
    VEMRIX_GPU_CONTEXT(ctx);
    const wgpu::Limits& al = ctx->adapter_limits();
    const wgpu::Limits& dl = ctx->limits();
    // Values every WebGPU adapter reports at least; wrong field offsets would
    // show up as zeros or nonsense here.
    EXPECT_GE(al.maxBindGroups, 4u);
    EXPECT_GE(al.maxStorageBuffersPerShaderStage, 8u);
    // 128 MiB for one binding and, on the next line, 256 MiB for one buffer.
    EXPECT_GE(al.maxStorageBufferBindingSize, 134217728u);
    EXPECT_GE(al.maxBufferSize, 268435456u);
    // For an alignment the smaller value is the better one, so 256 is the upper bound here, unlike
    // the minimums above.
    EXPECT_GE(al.minUniformBufferOffsetAlignment, 1u);
    EXPECT_LE(al.minUniformBufferOffsetAlignment, 256u);
    EXPECT_EQ(al.maxComputeWorkgroupsPerDimension, 65535u);
    EXPECT_GE(al.maxComputeWorkgroupSizeZ, 64u);
    // The device got the adapter's own (larger than default) sizes and the
    // workgroup sizes the kernels need.
    EXPECT_EQ(dl.maxStorageBufferBindingSize, al.maxStorageBufferBindingSize);
    EXPECT_EQ(dl.maxBufferSize, al.maxBufferSize);
    EXPECT_EQ(dl.maxComputeInvocationsPerWorkgroup, 1024u);
    EXPECT_EQ(dl.maxComputeWorkgroupSizeX, 1024u);
    EXPECT_EQ(ctx->memory().max_buffer_size, al.maxBufferSize);
    EXPECT_EQ(ctx->memory().max_storage_buffer_binding_size, al.maxStorageBufferBindingSize);
    // 1 GiB, the same reservation that the memory test below expects.
    EXPECT_EQ(ctx->memory().kv_cache_reserved, 1073741824u);
    EXPECT_EQ(ctx->global_uniforms().size, 4194304u);
    // Uses the device's alignment, not the adapter's: offsets are validated against the limits the
    // device was created with, and these may be stricter than what the adapter could do.
    EXPECT_EQ(ctx->global_uniforms().alignment, dl.minUniformBufferOffsetAlignment);
    EXPECT_FALSE(ctx->adapter_name().empty());

    // The implementation writes no more than our limits record holds.
    struct Guarded {
        wgpu::Limits limits;
        uint8_t guard[64];
    } g;
    std::memset(&g, 0xA5, sizeof(g));
    // The fill pattern also landed in this pointer, which the implementation follows, so it must
    // be null before the call.
    g.limits.nextInChain = nullptr;
    ASSERT_EQ(wgpu::api().adapterGetLimits(ctx->adapter(), &g.limits), wgpu::Status::Success);
    // The guard bytes directly follow the record, so a write past its end would change the
    // pattern.
    for (uint8_t b : g.guard) ASSERT_EQ(b, 0xA5);
    // Shows that the call really filled the record, since the pattern stood here before.
    EXPECT_EQ(g.limits.maxBufferSize, al.maxBufferSize);
}

TEST(WgpuContext, MemoryFactsAndTheirLogLines) {
    // Needs no GPU: the limits are set by hand and the memory size is passed in.
    wgpu::Limits limits{};
    limits.maxBufferSize = 2ull << 30;
    limits.maxStorageBufferBindingSize = 1ull << 30;
    limits.maxTextureDimension2D = 8192;
    // Must exist before the detection, which already writes one of the expected lines.
    log::ScopedCapture cap;
    auto big = detect_gpu_memory(limits, 1024, 16ull << 30);
    // Three quarters of the given memory count as usable: 16 GiB gives 12 GiB, and the 1 GiB below
    // gives 0.75 GiB.
    EXPECT_EQ(*big.detected_vram, 12884901888ull);
    EXPECT_EQ(big.kv_cache_reserved, 1073741824ull);
    EXPECT_EQ(big.max_texture_dimension_2d, 8192u);
    EXPECT_EQ(cap.sink().count_containing("detected vram: 12.00GB"), 1u);
    log_gpu_memory_config(big);
    EXPECT_EQ(cap.sink().count_containing("kv_reserved=1.00GB"), 1u);
    // 12 GiB covers the 1 GiB reservation, so there is no warning; the 0.75 GiB of the second case
    // falls short and warns.
    EXPECT_FALSE(warn_if_vram_below_reservation(big));

    auto small = detect_gpu_memory(limits, 1024, 1ull << 30);
    EXPECT_EQ(*small.detected_vram, 805306368ull);
    EXPECT_TRUE(warn_if_vram_below_reservation(small));
    EXPECT_EQ(cap.sink().count_containing(
                  "available vram (0.75GB) less than kv cache reservation (1.00GB)"),
              1u);
}

TEST(WgpuContext, InferencePoolIsCreatedOnceOnFirstUse) {
    log::ScopedCapture cap;
    auto ctx = value_or_fail(gpu_test::create_test_context());
    EXPECT_FALSE(ctx->has_inference_pool());
    ctx->log_memory_usage();
    EXPECT_EQ(cap.sink().count_containing("gpu memory: 0.00MB allocated"), 1u);
    EXPECT_EQ(cap.sink().count_containing("vram usage: 0.0%"), 1u);
    std::shared_ptr<SharedInferencePool> a, b;
    // Two threads race for the first use. Equal pointers and a single creation line show that one
    // pool was made and both callers got it.
    std::thread t([&] { a = ctx->inference_pool(); });
    b = ctx->inference_pool();
    // Joining first makes the other thread's write to `a` visible and complete before the
    // comparison.
    t.join();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(ctx->has_inference_pool());
    EXPECT_EQ(cap.sink().count_containing("creating shared inference pool"), 1u);
}

// The context owns its pool; the pool's buffers do not own the context, so
// the last outside handle frees everything.
TEST(WgpuContext, IsFreedWithItsLastHandle) {
    // Weak handles watch the context and its pool without keeping them alive.
    std::weak_ptr<WgpuContext> weak;
    std::weak_ptr<SharedInferencePool> weak_pool;
    {
        auto ctx = value_or_fail(gpu_test::create_test_context());
        weak = ctx;
        weak_pool = ctx->inference_pool();
        // Puts buffers of two shapes into the pool, so the release is tested with a pool that has
        // been used.
        auto frame = GpuFrameContext::begin(ctx);
        (void)frame.resources().pool.get({16});
        (void)frame.resources().pool.get({4, 4});
        ASSERT_TRUE(frame.finish().ok());
        // A tensor keeps its context alive.
        auto t = value_or_fail(GpuTensor::zeros(ctx, {2}, DType::F32, "t"));
        ctx.reset();
        EXPECT_FALSE(weak.expired());
    }
    // Leaving the block drops the tensor and the frame as well. An ownership cycle between context
    // and pool would keep both weak handles alive here.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(weak_pool.expired());
}

TEST(WgpuContext, TwoContextsHaveDistinctDevices) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto other = value_or_fail(gpu_test::create_test_context());
    // A device or pool shared across the process would make these equal.
    EXPECT_NE(ctx->device(), other->device());
    EXPECT_NE(ctx->inference_pool(), other->inference_pool());
}

TEST(GpuProfiler, ScopesTakeTwoQueriesUntilTheSetIsFull) {
    VEMRIX_GPU_CONTEXT(ctx);
    const bool adapter_has =
        wgpu::api().adapterHasFeature(ctx->adapter(), wgpu::FeatureName::TimestampQuery) != 0;
    EXPECT_EQ(ctx->has_timestamps(), adapter_has);
    if (!adapter_has) {
        // Without the feature the profiler is off and passes carry no timestamps.
        EXPECT_FALSE(ctx->profiler().open_scope("X").has_value());
        GTEST_SKIP() << "adapter has no timestamp queries";
    }
    EXPECT_EQ(ctx->profiler().capacity(), 4096u);
    // A small set of its own: four queries at two per scope leave room for exactly two scopes,
    // without touching the context's profiler.
    GpuProfiler p = GpuProfiler::create(ctx->device(), 4);
    auto s0 = p.open_scope("A");
    auto s1 = p.open_scope("B");
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(*s0, std::make_pair(0u, 1u));
    EXPECT_EQ(*s1, std::make_pair(2u, 3u));
    // The third scope would need queries 4 and 5. It gets no value, and its name is not recorded
    // either, as the list below shows.
    EXPECT_FALSE(p.open_scope("C").has_value());
    EXPECT_EQ(p.scopes(), (std::vector<std::string>{"A", "B"}));
}

TEST(WgpuKernels, EveryEmbeddedShaderIsPresent) {
    auto paths = wgsl_source_paths();
    for (const char* p : {"engine/gpu/kernels/linear.wgsl",
                          "engine/gpu/kernels/matmul/matmul_tiled.wgsl",
                          "engine/gpu/kernels/matmul/matmul_bf16.wgsl",
                          "engine/gpu/kernels/matmul/gemv_bf16.wgsl",
                          "engine/gpu/kernels/layout/slice.wgsl",
                          "engine/gpu/kernels/layout/permute.wgsl"}) {
        EXPECT_NE(std::find(paths.begin(), paths.end(), std::string_view(p)), paths.end()) << p;
        // Finding the attribute shows that the embedded text has content and a compute entry
        // point, not just a registered path.
        EXPECT_NE(wgsl_source(p).find("@compute"), std::string_view::npos) << p;
    }
    EXPECT_THROW((void)wgsl_source("engine/none.wgsl"), InvariantError);
}

TEST(WgpuKernels, ShaderErrorsAreErrorValues) {
    VEMRIX_GPU_CONTEXT(ctx);
    // WebGPU reports a bad shader through the error scope and still returns a module handle, so
    // the steps run on to the pipeline and the failure shows up in the Status.
    Status st = build_in_error_scope(*ctx, "Broken", [&] {
        auto m = create_shader_module(*ctx, "./broken.wgsl",
                                      "@compute @workgroup_size(1) fn main() { let x = ; }");
        const LayoutEntry e[] = {{0, wgpu::BufferBindingType::Uniform}};
        auto l = create_bind_group_layout(*ctx, "Broken Layout", e);
        auto pl = create_pipeline_layout(*ctx, "Broken Pipeline Layout", l.get());
        auto p = create_compute_pipeline(*ctx, "Broken Pipeline", pl.get(), m.get(), "main");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().to_string().find("building kernel Broken failed"), std::string::npos);
}

// A profiled pass records timestamp writes into the context's query set;
// the frame's error scope proves the pass descriptor is valid.
TEST(WgpuKernels, ProfiledPassRecordsWithTimestamps) {
    VEMRIX_GPU_CONTEXT(ctx);
    GpuKernel k;
    // The layout and pipeline go into k because the bind group and the passes need them later. The
    // module and pipeline layout can be dropped at the end, since the pipeline no longer needs
    // these handles.
    ASSERT_TRUE(build_in_error_scope(*ctx, "Probe", [&] {
                    const LayoutEntry e[] = {{0, wgpu::BufferBindingType::Storage}};
                    k.layout = create_bind_group_layout(*ctx, "Probe Bind Group Layout", e);
                    auto pl = create_pipeline_layout(*ctx, "Probe Pipeline Layout", k.layout.get());
                    auto m = create_shader_module(
                        *ctx, "./probe.wgsl",
                        "@group(0) @binding(0) var<storage, read_write> out: array<f32>;\n"
                        "@compute @workgroup_size(1) fn main() { out[0] = out[0] + 1.0; }");
                    k.pipeline =
                        create_compute_pipeline(*ctx, "Probe Pipeline", pl.get(), m.get(), "main");
                }).ok());
    auto t = value_or_fail(GpuTensor::zeros(ctx, {1}, DType::F32, "probe"));
    // The test measures growth, because the context's profiler may already hold scopes.
    const size_t scopes_before = ctx->profiler().scope_count();
    auto frame = GpuFrameContext::begin(ctx);
    const BindEntry b[] = {{0, t.buffer()}};
    auto bg = create_bind_group(*ctx, "Probe Bind Group", k.layout.get(), b);
    record_pass(*ctx, frame.resources().encoder, "Probe", k.pipeline.get(), bg.get(),
                Workgroups{1, 1, 1}, "Probe");
    // The second pass must see what the first wrote: 0 + 1 + 1 = 2 is the value read back.
    record_pass(*ctx, frame.resources().encoder, "Probe", k.pipeline.get(), bg.get(),
                Workgroups{1, 1, 1}, "Probe");
    // Staged after both passes and before the finish, so the copy belongs to the same frame and
    // sees the final value.
    auto staged = frame.stage_readback(t);
    Status st = frame.finish();
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(value_or_fail(staged.to_vector_f32()), (std::vector<float>{2.0f}));
    if (ctx->has_timestamps()) {
        EXPECT_EQ(ctx->profiler().scope_count(), scopes_before + 2);
        EXPECT_EQ(ctx->profiler().scopes().back(), "Probe");
    } else {
        EXPECT_EQ(ctx->profiler().scope_count(), 0u);
    }
}

TEST(WgpuKernels, WorkgroupSplitRule) {
    EXPECT_EQ(*split_workgroups(37984, 65535), (Workgroups{37984, 1, 1}));
    // One dimension holds 65535 groups, so 65537 needs a second row. The grid then has 131070
    // groups, more than were asked for.
    EXPECT_EQ(*split_workgroups(65537, 65535), (Workgroups{65535, 2, 1}));
    // Zero work is not an error; a dispatch with a zero dimension runs nothing.
    EXPECT_EQ(*split_workgroups(0, 65535), (Workgroups{0, 1, 1}));
    // One group more than two full dimensions can hold. The split does not spill into the third.
    EXPECT_FALSE(split_workgroups(65535ull * 65535ull + 1, 65535).ok());
    // The count of 10 would fit, but the third argument is itself over the limit of 65535.
    EXPECT_FALSE(split_workgroups(10, 65535, 70000).ok());
    // 2^32 is the first value that does not fit in 32 bits; the next line accepts the last one
    // that does.
    EXPECT_FALSE(checked_u32(1ull << 32, "size").ok());
    EXPECT_EQ(*checked_u32(4294967295ull, "size"), 4294967295u);
}

}  // namespace
}  // namespace vemrix

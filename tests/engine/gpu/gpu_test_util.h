// Shared helpers of the GPU tests: one context per test process, random
// data and comparison against plain references.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "engine/gpu/device/context.h"
#include "engine/gpu/device/frame_context.h"
#include "engine/gpu/device/tensor.h"

namespace vemrix::gpu_test {

// The process's context. A machine without a usable WebGPU implementation
// fails the GPU tests, unless VEMRIX_ALLOW_NO_GPU=1 asks to skip them.
inline Result<std::shared_ptr<WgpuContext>> create_test_context() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
    // Mesa's hardware Vulkan drivers parse their configuration with regexec
    // while the loader enumerates drivers, which deadlocks under the
    // sanitizer's interceptor; sanitizer runs use the software driver alone.
    const char* lvp = "/usr/share/vulkan/icd.d/lvp_icd.json";
    if (std::getenv("VK_DRIVER_FILES") == nullptr && std::getenv("VK_ICD_FILENAMES") == nullptr &&
        std::filesystem::exists(lvp))
        setenv("VK_DRIVER_FILES", lvp, 0);
#endif
    return WgpuContext::create();
}

inline std::shared_ptr<WgpuContext> context_or_null(std::string* why = nullptr) {
    static Result<std::shared_ptr<WgpuContext>> ctx = create_test_context();
    if (!ctx.ok()) {
        if (why) *why = ctx.error().to_string();
        return nullptr;
    }
    return *ctx;
}

// A context of its own whose storage bindings are capped at `bytes` (one
// per cap for the process), or null without a GPU.
inline std::shared_ptr<WgpuContext> capped_context(uint64_t bytes) {
    static std::mutex mu;
    static std::map<uint64_t, std::shared_ptr<WgpuContext>> contexts;
    std::lock_guard<std::mutex> g(mu);
    auto& slot = contexts[bytes];
    if (!slot) {
        if (!context_or_null()) return nullptr;
        GpuContextOptions options;
        options.max_storage_binding = bytes;
        auto r = WgpuContext::create(options);
        if (!r.ok()) return nullptr;
        slot = *r;
    }
    return slot;
}

#define VEMRIX_GPU_CONTEXT(var)                                                             \
    std::string vemrix_gpu_why_;                                                            \
    auto var = ::vemrix::gpu_test::context_or_null(&vemrix_gpu_why_);                       \
    if (!var) {                                                                             \
        const char* allow = std::getenv("VEMRIX_ALLOW_NO_GPU");                             \
        if (allow != nullptr && std::string(allow) == "1") GTEST_SKIP() << vemrix_gpu_why_; \
        FAIL() << "GPU unavailable: " << vemrix_gpu_why_;                                   \
    }

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

template <typename T>
T value_or_fail(Result<T> r) {
    if (!r.ok()) {
        ADD_FAILURE() << r.error().to_string();
        std::abort();
    }
    return std::move(r).value();
}

}  // namespace vemrix::gpu_test

#include <functional>

#include "engine/gpu/device/kernel.h"

namespace vemrix::gpu_test {

// Records `record` into one frame, stages a readback of each output and
// returns their f32 values after the frame was finished.
inline std::vector<std::vector<float>> run_frame_f32(
    const std::shared_ptr<WgpuContext>& ctx,
    const std::function<void(wgpu::CommandEncoder)>& record,
    std::vector<const GpuTensor*> outputs) {
    auto frame = GpuFrameContext::begin(ctx);
    record(frame.resources().encoder);
    std::vector<StagedReadback> staged;
    for (const GpuTensor* t : outputs) staged.push_back(frame.stage_readback(*t));
    Status st = frame.finish();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().to_string());
    std::vector<std::vector<float>> out;
    for (auto& s : staged) out.push_back(value_or_fail(s.to_vector_f32()));
    return out;
}

inline std::vector<float> run_frame_f32(const std::shared_ptr<WgpuContext>& ctx,
                                        const std::function<void(wgpu::CommandEncoder)>& record,
                                        const GpuTensor& output) {
    return run_frame_f32(ctx, record, std::vector<const GpuTensor*>{&output}).front();
}

inline GpuTensor upload_f32(const std::shared_ptr<WgpuContext>& ctx,
                            const std::vector<float>& values, std::vector<size_t> shape) {
    return value_or_fail(GpuTensor::from_slice(ctx, values, std::move(shape), "test input"));
}

// An output tensor filled with a sentinel, so unwritten elements show.
inline GpuTensor sentinel_f32(const std::shared_ptr<WgpuContext>& ctx, std::vector<size_t> shape,
                              float value = -7.0f) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    return upload_f32(ctx, std::vector<float>(n, value), std::move(shape));
}

inline GpuTensor upload_u32(const std::shared_ptr<WgpuContext>& ctx,
                            const std::vector<uint32_t>& values, std::vector<size_t> shape) {
    RawTensor raw =
        RawTensor::borrowed("ids", std::move(shape), DType::U32,
                            std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4),
                            nullptr);
    return value_or_fail(GpuTensor::from_raw_bytes(ctx, raw, "test ids"));
}

// Lowers the per-dimension workgroup limit for one scope, so small shapes
// exercise the split dispatch of grids above 65,535 workgroups.
struct WorkgroupLimitScope {
    explicit WorkgroupLimitScope(uint32_t limit) { set_workgroup_limit_for_testing(limit); }
    ~WorkgroupLimitScope() { set_workgroup_limit_for_testing(0); }
};

// Index of the first element differing by more than atol + rtol·|ref|, or -1.
inline long first_difference(const std::vector<float>& got, const std::vector<float>& ref,
                             double atol = 1e-5, double rtol = 1e-5) {
    if (got.size() != ref.size()) return static_cast<long>(std::min(got.size(), ref.size()));
    for (size_t i = 0; i < got.size(); ++i) {
        const double d = std::abs(static_cast<double>(got[i]) - ref[i]);
        if (!(d <= atol + rtol * std::abs(static_cast<double>(ref[i]))))
            return static_cast<long>(i);
    }
    return -1;
}

}  // namespace vemrix::gpu_test

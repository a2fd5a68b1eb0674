// Shared helpers of the GPU tests: one context per test process, random
// data and comparison against plain references.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "engine/gpu/frame_context.h"
#include "engine/gpu/tensor.h"
#include "engine/gpu_ops/context.h"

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

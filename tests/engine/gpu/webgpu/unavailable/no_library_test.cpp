// Without a loadable WebGPU implementation the context reports the GPU
// unavailable as an error value, and the CPU path is untouched. Its own
// executable: the implementation is loaded once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/gpu/device/context.h"
#include "engine/gpu/webgpu/webgpu_library.h"
#include "engine/cpu/linear_layer/linear_layer.h"

namespace vemrix {
namespace {

TEST(GpuUnavailable, MissingLibraryIsReportedCleanlyAndTheCpuPathWorks) {
    ASSERT_EQ(setenv("VEMRIX_WEBGPU_LIB", "/nonexistent/libwebgpu_missing.so", 1), 0);
    EXPECT_EQ(wgpu::library_candidates(),
              (std::vector<std::string>{"/nonexistent/libwebgpu_missing.so"}));
    auto ctx = WgpuContext::create();
    ASSERT_FALSE(ctx.ok());
    const std::string msg = ctx.error().to_string();
    EXPECT_NE(msg.find("GPU unavailable"), std::string::npos) << msg;
    EXPECT_NE(msg.find("/nonexistent/libwebgpu_missing.so"), std::string::npos) << msg;
    // Asking again gives the same answer without retrying the load.
    EXPECT_FALSE(WgpuContext::create().ok());

    LinearLayer layer =
        LinearLayer::new_f32(ArrayF32::from_vector({2, 3}, {1, 2, 3, 4, 5, 6}), std::nullopt);
    ArrayF32 y = layer.matmul(ArrayF32::from_vector({1, 3}, {1, 1, 1}));
    EXPECT_EQ(y.to_vector(), (std::vector<float>{6, 15}));
}

TEST(GpuUnavailable, LibraryWithoutTheInterfaceIsRefused) {
    auto lib = wgpu::load_library("libc.so.6");
    ASSERT_FALSE(lib.ok());
    EXPECT_NE(lib.error().to_string().find("lacks wgpuCreateInstance"), std::string::npos)
        << lib.error().to_string();
}

}  // namespace
}  // namespace vemrix

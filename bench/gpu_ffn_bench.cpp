// GPU gated feed-forward at a decode shape (one row, hidden 512, intermediate
// 1408): the fused SwiGLU block (gate, up, SiLU and product in one pass, then
// the down projection) against three separate linear projections (gate, up,
// down), which is what an unfused block records before its activation pass.
// One frame per iteration (record, submit, staged readback). Report fused /
// three-linear as a ratio per weight type.
#include "bench_main.h"

#include <random>

#include "engine/base/half.h"
#include "engine/gpu/device/frame_context.h"
#include "engine/gpu/blocks/ffn/ffn_swiglu.h"
#include "engine/gpu/kernels/linear_weights.h"

namespace vemrix::bench_gpu_ffn {
namespace {

constexpr size_t kFfnHidden = 512;
constexpr size_t kFfnInter = 1408;

std::vector<float> ffn_bench_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

std::shared_ptr<WgpuContext> ffn_bench_context() {
    static auto ctx = WgpuContext::create();
    return ctx.ok() ? *ctx : nullptr;
}

GpuTensor ffn_bench_weight(const std::shared_ptr<WgpuContext>& ctx, bool bf16, size_t n, size_t k,
                           uint32_t seed) {
    auto v = ffn_bench_floats(n * k, seed);
    if (!bf16) return *upload_linear_weight_f32(ctx, v, n, k, "w");
    std::vector<uint16_t> bits(v.size());
    for (size_t i = 0; i < v.size(); ++i) bits[i] = f32_to_bf16_bits(v[i]);
    return *upload_linear_weight_bf16(ctx, bits, n, k, "w");
}

// range(0): 0 F32, 1 BF16; range(1): 1 fused, 0 three linear projections.
void BM_GpuSwiGLU(benchmark::State& state) {
    auto ctx = ffn_bench_context();
    if (!ctx) {
        state.SkipWithError("GPU unavailable");
        return;
    }
    const bool bf16 = state.range(0) == 1;
    const bool fused = state.range(1) == 1;
    state.SetLabel(std::string(bf16 ? "BF16" : "F32") + (fused ? " fused" : " three linear"));
    auto kernels = *GpuFusedSwiGLU::create(ctx);
    GpuSwiGLUFFN ffn(ffn_bench_weight(ctx, bf16, kFfnInter, kFfnHidden, 1),
                     ffn_bench_weight(ctx, bf16, kFfnInter, kFfnHidden, 2),
                     ffn_bench_weight(ctx, bf16, kFfnHidden, kFfnInter, 3));
    auto x = *GpuTensor::from_slice(ctx, ffn_bench_floats(kFfnHidden, 4), {1, kFfnHidden}, "x");
    for (auto _ : state) {
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        GpuTensor y = res.pool.get({1, kFfnHidden});
        if (fused) {
            (void)GpuSwiGLUFFN::forward(kernels, res.encoder, ffn, x, y, res.pool);
        } else {
            GpuTensor g = res.pool.get({1, kFfnInter});
            GpuTensor u = res.pool.get({1, kFfnInter});
            (void)kernels.linear().encode(res.encoder, x, ffn.gate(), g);
            (void)kernels.linear().encode(res.encoder, x, ffn.up(), u);
            (void)kernels.linear().encode(res.encoder, g, ffn.down(), y);
        }
        auto staged = frame.stage_readback(y);
        if (!frame.finish().ok()) state.SkipWithError("frame failed");
        benchmark::DoNotOptimize(staged.to_vector_f32());
    }
}
BENCHMARK(BM_GpuSwiGLU)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vemrix::bench_gpu_ffn

BENCHMARK_MAIN();

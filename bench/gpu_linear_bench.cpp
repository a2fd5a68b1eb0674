// GPU linear projection (one frame: record, submit, staged readback) against
// the CPU LinearLayer on the same machine, at a decode shape (one row) and a
// prefill shape (64 rows), for F32, BF16, Q4_K and Q6_K weights of
// 1024 x 1024 (whole Q4_K and Q6_K blocks). Compare the GPU and CPU rows of
// the same type and shape as a ratio.
#include "bench_main.h"

#include <random>

#include "engine/base/half.h"
#include "engine/gpu/device/frame_context.h"
#include "engine/gpu/kernels/linear.h"
#include "engine/gpu/kernels/linear_weights.h"
#include "engine/cpu/linear_layer/linear_layer.h"

namespace vemrix::bench_gpu_linear {
namespace {

// random_blocks divides rows * cols by QK_K, so the sizes must keep that division exact and each
// row a whole number of blocks.
constexpr size_t kIn = 1024;
constexpr size_t kOut = 1024;

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Builds a matrix straight from random block bytes instead of quantizing floats. The content has
// no meaning as weights, but the layout and size are those the kernels read.
template <typename B>
QuantizedMatrix<B> random_blocks(size_t rows, size_t cols, uint32_t seed) {
    std::mt19937 rng(seed);
    QuantizedMatrix<B> m;
    m.rows = rows;
    m.cols = cols;
    m.blocks.resize(rows * cols / QK_K);
    for (B& b : m.blocks) {
        auto* p = reinterpret_cast<uint8_t*>(&b);
        for (size_t i = 0; i < sizeof(B); ++i) p[i] = static_cast<uint8_t>(rng());
        // The scales are overwritten because random half-precision bits could be infinity or NaN.
        // The branch is chosen at compile time, so a block type without dmin still compiles.
        if constexpr (std::is_same_v<B, BlockQ4_K>) {
            b.d = f16_from_f32(0.01f);
            b.dmin = f16_from_f32(0.01f);
        } else {
            b.d = f16_from_f32(0.002f);
        }
    }
    return m;
}

// In benchmark argument order: 0 F32, 1 BF16, 2 Q4_K, 3 Q6_K.
LinearLayer make_layer(int kind) {
    switch (kind) {
        case 0:
            return LinearLayer::new_f32(
                ArrayF32::from_vector({kOut, kIn}, random_floats(kOut * kIn, 1)), std::nullopt);
        // The braces are required: without them the later labels would jump past the
        // initialisation of v and b, which C++ forbids.
        case 1: {
            auto v = random_floats(kOut * kIn, 2);
            std::vector<bf16> b(v.size());
            for (size_t i = 0; i < v.size(); ++i) b[i] = bf16_from_f32(v[i]);
            return LinearLayer::new_bf16(Array<bf16>::from_vector({kOut, kIn}, b), std::nullopt);
        }
        case 2:
            return LinearLayer::new_q4_k(random_blocks<BlockQ4_K>(kOut, kIn, 3), std::nullopt);
        default:
            return LinearLayer::new_q6_k(random_blocks<BlockQ6_K>(kOut, kIn, 4), std::nullopt);
    }
}

const char* kind_name(int kind) {
    static const char* names[] = {"F32", "BF16", "Q4_K", "Q6_K"};
    // The index is not checked, so kind must be 0 to 3, and the names must keep the order of the
    // cases in make_layer.
    return names[kind];
}

std::shared_ptr<WgpuContext> bench_context() {
    static auto ctx = WgpuContext::create();
    return ctx.ok() ? *ctx : nullptr;
}

void BM_GpuLinear(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const size_t rows = static_cast<size_t>(state.range(1));
    auto ctx = bench_context();
    if (!ctx) {
        state.SkipWithError("GPU unavailable");
        return;
    }
    auto lin = GpuLinear::create(ctx);
    // make_layer uses fixed seeds, so this layer and the CPU benchmark's hold equal weights. The
    // GPU version is uploaded from the layer's own storage rather than generated separately.
    LinearLayer layer = make_layer(kind);
    auto w = upload_linear_layer_weight(ctx, layer.weights, layer.f32_strategy, "bench weight");
    auto x = GpuTensor::from_slice(ctx, random_floats(rows * kIn, 5), {rows, kIn}, "bench input");
    // The three results are checked together before the loop dereferences them, so a failed setup
    // ends as a skipped row.
    if (!lin.ok() || !w.ok() || !x.ok()) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        GpuTensor y = res.pool.get({rows, kOut});
        if (!lin->encode(res.encoder, *x, *w, y).ok()) state.SkipWithError("encode failed");
        // The readback is recorded before finish submits the frame, and its values are fetched
        // only after that.
        auto staged = frame.stage_readback(y);
        if (!frame.finish().ok()) state.SkipWithError("frame failed");
        auto out = staged.to_vector_f32();
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(fmt::format("{} {}x{}x{}", kind_name(kind), rows, kIn, kOut));
}

void BM_CpuLinearLayer(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const size_t rows = static_cast<size_t>(state.range(1));
    LinearLayer layer = make_layer(kind);
    ArrayF32 x = ArrayF32::from_vector({rows, kIn}, random_floats(rows * kIn, 5));
    for (auto _ : state) {
        // matmul returns a new array each time, so the CPU time includes creating the output.
        ArrayF32 y = layer.matmul(x);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetLabel(fmt::format("{} {}x{}x{}", kind_name(kind), rows, kIn, kOut));
}

void shapes(benchmark::internal::Benchmark* b) {
    // Gives eight rows per benchmark, with both shapes of a type next to each other: {0, 1}, {0,
    // 64}, {1, 1} and so on.
    for (int kind = 0; kind < 4; ++kind)
        for (int rows : {1, 64}) b->Args({kind, rows});
    // Without UseRealTime the library picks the iteration count from CPU time, which leaves out
    // waiting for the GPU. Use the wall time column for ratios.
    b->Unit(benchmark::kMicrosecond)->MinTime(0.2);
}

BENCHMARK(BM_GpuLinear)->Apply(shapes);
BENCHMARK(BM_CpuLinearLayer)->Apply(shapes);

}  // namespace
}  // namespace vemrix::bench_gpu_linear

BENCHMARK_MAIN();

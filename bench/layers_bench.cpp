// Norms and the SwiGLU feed-forward block against plain loop versions.
//
// Norms: LayerNorm (Welford) and RMSNorm forward at hidden 384/896/4096 over
// 1 and 128 rows. SwiGLU: 896 -> 4864 -> 896 at m = 1 (decode) and m = 128
// (prefill), against the same block with gate and up run one after the other
// and against straightforward loops.
#include "bench_main.h"

#include <cmath>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/feedforward/feed_forward.h"
#include "engine/cpu/normalization/normalization.h"

namespace vemrix::bench_layers {
namespace {

// The engine is seeded on each call, so the same seed, shape and scale give the same values every
// time; a kernel benchmark and its plain-loop twin rely on this to work on equal inputs. Storage
// starts uninitialized and the loop over the elements fills it before anything reads it.
ArrayF32 random_array(const Shape& shape, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    ArrayF32 a = ArrayF32::uninit(shape);
    a.for_each([&](float& x) { x = u(rng); });
    return a;
}

// ---- plain loops ----------------------------------------------------------------

ArrayF32 plain_layer_norm(const ArrayF32& x, const float* w, const float* b, float eps) {
    // The two leading dimensions are flattened, since each row is normalized alone: shape {1, 128,
    // 896} becomes 128 rows, each starting 896 floats after the last.
    const size_t h = x.dim(2), rows = x.dim(0) * x.dim(1);
    ArrayF32 out = ArrayF32::uninit(x.shape());
    for (size_t r = 0; r < rows; ++r) {
        const float* xr = x.data() + r * h;
        float* o = out.data() + r * h;
        float s = 0.0f;
        for (size_t i = 0; i < h; ++i) s += xr[i];
        const float mean = s / static_cast<float>(h);
        float m = 0.0f, q = 0.0f;
        // Welford's update: d is taken against the old running mean, and q multiplies it by the
        // distance to the new one, so m has to change between the two lines. For the row {1, 3}, m
        // goes 1, 2 and q goes 0, 2, which gives a variance of 2 / 2 = 1. The running mean serves
        // only the variance; centring below uses the mean from the plain sum.
        for (size_t k = 0; k < h; ++k) {
            const float d = xr[k] - m;
            m += d / static_cast<float>(k + 1);
            q = std::fma(xr[k] - m, d, q);
        }
        // The sum of squares is divided by h, not h - 1. With eps under the root, a constant row
        // (q = 0) gets a finite factor instead of a division by zero.
        const float inv = 1.0f / std::sqrt(q / static_cast<float>(h) + eps);
        for (size_t i = 0; i < h; ++i) o[i] = ((xr[i] - mean) * inv) * w[i] + b[i];
    }
    return out;
}

// Unlike the layer norm above, nothing is subtracted and no bias is added: a row is divided by its
// root mean square and scaled by w. Ignoring eps, {3, 4} has rms sqrt(25 / 2), about 3.54, and
// becomes about {0.85, 1.13} before the weights.
ArrayF32 plain_rms_norm(const ArrayF32& x, const float* w, float eps) {
    const size_t h = x.dim(2), rows = x.dim(0) * x.dim(1);
    ArrayF32 out = ArrayF32::uninit(x.shape());
    for (size_t r = 0; r < rows; ++r) {
        const float* xr = x.data() + r * h;
        float* o = out.data() + r * h;
        float s = 0.0f;
        for (size_t i = 0; i < h; ++i) s += xr[i] * xr[i];
        const float rms = std::sqrt(s / static_cast<float>(h) + eps);
        for (size_t i = 0; i < h; ++i) o[i] = (xr[i] / rms) * w[i];
    }
    return out;
}

// y[r] = x[r] · Wᵀ for W [n, k], one dot product at a time.
std::vector<float> plain_linear(const std::vector<float>& x, size_t m, const ArrayF32& w) {
    // Weights are stored output by input, so n is the output width and k the input width; x must
    // hold m * k values.
    const size_t n = w.dim(0), k = w.dim(1);
    std::vector<float> y(m * n);
    for (size_t r = 0; r < m; ++r)
        for (size_t j = 0; j < n; ++j) {
            float s = 0.0f;
            const float* wr = w.data() + j * k;
            for (size_t t = 0; t < k; ++t) s += x[r * k + t] * wr[t];
            y[r * n + j] = s;
        }
    return y;
}

// ---- norms --------------------------------------------------------------------------

void norm_args(benchmark::internal::Benchmark* b) {
    // The order of the pair matters: the norm benchmarks read range(0) as the hidden size and
    // range(1) as the row count.
    for (int h : {384, 896, 4096})
        for (int rows : {1, 128}) b->Args({h, rows});
}

void BM_LayerNorm(benchmark::State& st) {
    const size_t h = st.range(0), rows = st.range(1);
    const ArrayF32 x = random_array({1, rows, h}, 1, 3.0f);
    const LayerNorm ln(random_array({h}, 2), random_array({h}, 3), 1e-5f);
    for (auto _ : st) benchmark::DoNotOptimize(ln.forward(x).data());
    st.SetItemsProcessed(st.iterations() * rows);
}
// Seeds, shapes and eps match BM_LayerNorm, so the two timings differ only in the code that does
// the normalization.
void BM_LayerNorm_PlainLoops(benchmark::State& st) {
    const size_t h = st.range(0), rows = st.range(1);
    const ArrayF32 x = random_array({1, rows, h}, 1, 3.0f);
    const ArrayF32 w = random_array({h}, 2), b = random_array({h}, 3);
    for (auto _ : st)
        benchmark::DoNotOptimize(plain_layer_norm(x, w.data(), b.data(), 1e-5f).data());
    st.SetItemsProcessed(st.iterations() * rows);
}
void BM_RMSNorm(benchmark::State& st) {
    const size_t h = st.range(0), rows = st.range(1);
    const ArrayF32 x = random_array({1, rows, h}, 1, 3.0f);
    const RMSNorm n(random_array({h}, 2), 1e-6f);
    for (auto _ : st) benchmark::DoNotOptimize(n.forward(x).data());
    st.SetItemsProcessed(st.iterations() * rows);
}
void BM_RMSNorm_PlainLoops(benchmark::State& st) {
    const size_t h = st.range(0), rows = st.range(1);
    const ArrayF32 x = random_array({1, rows, h}, 1, 3.0f);
    const ArrayF32 w = random_array({h}, 2);
    for (auto _ : st) benchmark::DoNotOptimize(plain_rms_norm(x, w.data(), 1e-6f).data());
    st.SetItemsProcessed(st.iterations() * rows);
}
BENCHMARK(BM_LayerNorm)->Apply(norm_args);
BENCHMARK(BM_LayerNorm_PlainLoops)->Apply(norm_args);
BENCHMARK(BM_RMSNorm)->Apply(norm_args);
BENCHMARK(BM_RMSNorm_PlainLoops)->Apply(norm_args);

// ---- SwiGLU ---------------------------------------------------------------------------

constexpr size_t kHidden = 896, kInter = 4864;

// Built on the first call and then shared by reference, so the weights (about 52 MB of floats) are
// generated once, and before the caller's timed loop. The down matrix has its dimensions swapped
// because it maps 4864 values back to 896.
const SwiGluFeedForward& swiglu() {
    static const SwiGluFeedForward f{
        LinearLayer::new_f32(random_array({kInter, kHidden}, 11, 0.05f), std::nullopt),
        LinearLayer::new_f32(random_array({kInter, kHidden}, 12, 0.05f), std::nullopt),
        LinearLayer::new_f32(random_array({kHidden, kInter}, 13, 0.05f), std::nullopt),
        Activation::Silu};
    return f;
}

void BM_SwiGLU(benchmark::State& st) {
    const size_t m = st.range(0);
    const ArrayF32 x = random_array({1, m, kHidden}, 14);
    const auto& f = swiglu();
    for (auto _ : st) benchmark::DoNotOptimize(f.forward(x).value().data());
    // An item is one input row, so the item rate reads as tokens per second and can be compared
    // between m = 1 and m = 128.
    st.SetItemsProcessed(st.iterations() * m);
}

// Q8_0 projections: a quarter of the weight bytes, which decode is bound by.
void BM_SwiGLU_Q8_0(benchmark::State& st) {
    const size_t m = st.range(0);
    const ArrayF32 x = random_array({1, m, kHidden}, 14);
    // Static because the library may call this function several times while it settles on an
    // iteration count; quantizing happens once, outside the timed loop, from the same float
    // weights the other variants use.
    static const SwiGluFeedForward q{swiglu().gate.quantize(DType::Q8_0).value(),
                                     swiglu().up.quantize(DType::Q8_0).value(),
                                     swiglu().down.quantize(DType::Q8_0).value(), Activation::Silu};
    for (auto _ : st) benchmark::DoNotOptimize(q.forward(x).value().data());
    st.SetItemsProcessed(st.iterations() * m);
}

// One pool thread: the kernels' own speed against the plain loops, free of
// how many cores a shared machine hands out.
void BM_SwiGLU_OneThread(benchmark::State& st) {
    const size_t m = st.range(0);
    const ArrayF32 x = random_array({1, m, kHidden}, 14);
    const auto& f = swiglu();
    // The timed loop sits inside the callback so that every measured pass runs under the
    // one-thread setting.
    pool::with_threads(1, [&] {
        for (auto _ : st) benchmark::DoNotOptimize(f.forward(x).value().data());
    });
    st.SetItemsProcessed(st.iterations() * m);
}

// The same kernels with gate and up one after the other (no fork-join).
void BM_SwiGLU_Sequential(benchmark::State& st) {
    const size_t m = st.range(0);
    const ArrayF32 x = random_array({m, kHidden}, 14);
    const auto& f = swiglu();
    for (auto _ : st) {
        // g is reused as the working buffer: gate output, then its SiLU, then the product with up,
        // then the input of down. The activation has to come before the product, since SiLU is not
        // linear.
        ArrayF32 g = f.gate.matmul(x);
        const ArrayF32 u = f.up.matmul(x);
        apply_activation_array2(g, Activation::Silu);
        float* gp = g.data();
        const float* up = u.data();
        for (size_t i = 0, n = g.size(); i < n; ++i) gp[i] *= up[i];
        benchmark::DoNotOptimize(f.down.matmul(g).data());
    }
    st.SetItemsProcessed(st.iterations() * m);
}

void BM_SwiGLU_PlainLoops(benchmark::State& st) {
    const size_t m = st.range(0);
    const ArrayF32 x = random_array({m, kHidden}, 14);
    const std::vector<float> xv = x.to_vector();
    const auto& f = swiglu();
    // The input copy and the weight arrays are fetched ahead of the loop, so their cost stays out
    // of the timing.
    const ArrayF32 wg = f.gate.f32_weights(), wu = f.up.f32_weights(), wd = f.down.f32_weights();
    for (auto _ : st) {
        std::vector<float> g = plain_linear(xv, m, wg);
        const std::vector<float> u = plain_linear(xv, m, wu);
        // SiLU written as g / (1 + e^-g), then multiplied by up: g = 2 and u = 3 give about 1.76 *
        // 3 = 5.28. For a very negative g the exponential overflows to infinity and the quotient
        // is just zero.
        for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
        benchmark::DoNotOptimize(plain_linear(g, m, wd).data());
    }
    st.SetItemsProcessed(st.iterations() * m);
}

// Wall-clock time is used because pool threads share the work, and the calling thread's CPU time
// would leave their part out.
BENCHMARK(BM_SwiGLU)->Arg(1)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SwiGLU_Q8_0)->Arg(1)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SwiGLU_OneThread)->Arg(1)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SwiGLU_Sequential)->Arg(1)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SwiGLU_PlainLoops)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
// One pass at m = 128 takes about 1.67 billion multiply-adds (3 * 4864 * 896 * 128), so the
// iteration count is fixed at two instead of being calibrated, and the unit is milliseconds.
BENCHMARK(BM_SwiGLU_PlainLoops)
    ->Arg(128)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vemrix::bench_layers

// Stays outside the namespaces because it defines the program's main.
BENCHMARK_MAIN();

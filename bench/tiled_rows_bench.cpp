// The f32 products of one short text's encoder forward at the
// all-MiniLM-L6-v2 shape (6 layers of a fused 1152 x 384 attention input,
// 384 x 384 output, 1536 x 384 and 384 x 1536 feed-forward weights: 42.5 MB
// of f32 weights, more than a core's caches, as in a real forward) for 2, 7,
// 12 and 16 rows (tokens), cut into feature bands over the pool as the
// encoder does.
//
// The two SIMD forms of the in-order tiled kernel run alternately in the same
// run: one lane per input row (the peer) and one lane per feature (chosen for
// few rows); both give the same bits. Each feature-lane row reports
// `over_row_lanes` (its time over the peer's at the same row count) and
// `weights_GBps` (weight bytes streamed per second).
#include "bench_main.h"

#include <chrono>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/matmul/tiled.h"

namespace vemrix::bench_tiled_rows {
namespace {

struct TiledRowsProduct {
    size_t n, k;
    std::vector<float> w, bias;
};

const std::vector<TiledRowsProduct>& tiled_rows_model() {
    static const std::vector<TiledRowsProduct> model = [] {
        std::mt19937 rng(41);
        std::uniform_real_distribution<float> u(-0.05f, 0.05f);
        std::vector<TiledRowsProduct> m;
        for (size_t layer = 0; layer < 6; ++layer)
            for (auto [n, k] : {std::pair<size_t, size_t>{1152, 384}, {384, 384}, {1536, 384},
                                {384, 1536}}) {
                TiledRowsProduct p{n, k, std::vector<float>(n * k), std::vector<float>(n)};
                for (float& x : p.w) x = u(rng);
                for (float& x : p.bias) x = u(rng);
                m.push_back(std::move(p));
            }
        return m;
    }();
    return model;
}

using TiledRowsFn = void (*)(const float*, size_t, size_t, const float*, size_t, const float*,
                             float*, size_t);

// Every product of the model once, each cut into feature bands over the pool.
double tiled_rows_forward(TiledRowsFn fn, size_t m, const std::vector<float>& x,
                          std::vector<float>& out) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const TiledRowsProduct& p : tiled_rows_model()) {
        const size_t bands = 8, band = (p.n + bands - 1) / bands;
        pool::parallel_for(0, bands, [&](size_t b) {
            const size_t j0 = b * band, j1 = std::min(p.n, j0 + band);
            fn(x.data(), m, p.k, p.w.data() + j0 * p.k, j1 - j0, p.bias.data() + j0,
               out.data() + j0, p.n);
        });
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double tiled_rows_weight_bytes() {
    double b = 0;
    for (const TiledRowsProduct& p : tiled_rows_model()) b += double(p.w.size()) * sizeof(float);
    return b;
}

// Arg: rows. Alternates the two forms, timing each forward separately.
void BM_TiledFewRowsForward(benchmark::State& state) {
    const size_t m = size_t(state.range(0));
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(m * 1536), out(m * 1536);
    for (float& v : x) v = u(rng);
    tiled_rows_model();
    double feature_s = 0, row_s = 0;
    for (auto _ : state) {
        row_s += tiled_rows_forward(&tiled_f32_block_row_lanes, m, x, out);
        const double f = tiled_rows_forward(&tiled_f32_block_feature_lanes, m, x, out);
        feature_s += f;
        state.SetIterationTime(f);
        benchmark::DoNotOptimize(out.data());
    }
    const double iters = double(state.iterations());
    state.counters["threads"] = double(pool::num_threads());
    state.counters["row_lanes_ms"] = row_s / iters * 1e3;
    state.counters["over_row_lanes"] = feature_s / row_s;
    state.counters["weights_GBps"] = tiled_rows_weight_bytes() * iters / feature_s / 1e9;
}

BENCHMARK(BM_TiledFewRowsForward)
    ->ArgName("rows")
    ->Arg(2)
    ->Arg(7)
    ->Arg(12)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemrix::bench_tiled_rows

BENCHMARK_MAIN();

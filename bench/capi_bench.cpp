// What a call through the C boundary (guard, argument checks, exported entry)
// costs over the same operation called directly, side by side in one run.
#include <benchmark/benchmark.h>

#include <vector>

#include "api/common/vector_similarity.h"
#include "vemrix.h"

namespace {

std::vector<float> capi_bench_vector(size_t n, float seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = seed + 0.001f * static_cast<float>(i % 97);
    return v;
}

void BM_CosineDirect(benchmark::State& state) {
    const auto a = capi_bench_vector(static_cast<size_t>(state.range(0)), 0.5f);
    const auto b = capi_bench_vector(static_cast<size_t>(state.range(0)), -0.25f);
    for (auto _ : state) benchmark::DoNotOptimize(vemrix::cosine_similarity(a, b));
}

void BM_CosineThroughC(benchmark::State& state) {
    const auto a = capi_bench_vector(static_cast<size_t>(state.range(0)), 0.5f);
    const auto b = capi_bench_vector(static_cast<size_t>(state.range(0)), -0.25f);
    for (auto _ : state) benchmark::DoNotOptimize(vemrix_cosine_similarity(a.data(), b.data(), a.size()));
}

BENCHMARK(BM_CosineDirect)->Arg(384)->Arg(768);
BENCHMARK(BM_CosineThroughC)->Arg(384)->Arg(768);

}  // namespace

BENCHMARK_MAIN();

// What one fork/join of the worker pool costs: a parallel region whose items
// do almost nothing, as a decode step opens several per layer (the products,
// attention over the cache). `Region` is pool::parallel_for over one item per
// thread; `Units` is the products' dynamic split (32 units through a shared
// counter). Compare with 1 thread (no fork at all) in the same run: the
// difference is the price of a join, to be weighed against a step's joins
// (about 5 per layer and one for the LM head).
#include "bench_main.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/base/pool.h"
#include "engine/cpu/ops/matmul/work_split.h"

namespace bench_pool {

using namespace vemrix;

namespace {

void BM_Region(benchmark::State& state) {
    const size_t threads = static_cast<size_t>(state.range(0));
    std::atomic<size_t> sink{0};
    pool::with_threads(threads, [&] {
        for (auto _ : state)
            pool::parallel_for(0, threads, [&](size_t i) { sink.fetch_add(i, std::memory_order_relaxed); });
    });
    benchmark::DoNotOptimize(sink.load());
}

void BM_Units(benchmark::State& state) {
    const size_t threads = static_cast<size_t>(state.range(0));
    std::atomic<size_t> sink{0};
    pool::with_threads(threads, [&] {
        for (auto _ : state)
            matmul_split::for_each_unit(32, [&](size_t u) { sink.fetch_add(u, std::memory_order_relaxed); });
    });
    benchmark::DoNotOptimize(sink.load());
}

void pool_bench_threads(benchmark::internal::Benchmark* b) {
    const auto all = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    b->Arg(1)->Arg(2);
    if (all > 2) b->Arg(all);
}

BENCHMARK(BM_Region)->Apply(pool_bench_threads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Units)->Apply(pool_bench_threads)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

}  // namespace bench_pool

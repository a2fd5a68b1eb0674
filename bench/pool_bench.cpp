// What one fork/join of the worker pool costs: a parallel region whose items
// do almost nothing, as a decode step opens several per layer (the products,
// attention over the cache). `Region` is pool::parallel_for over one item per
// thread; `Units` is the products' dynamic split (32 units through a shared
// counter) on the pool, `RowUnits` the same on the spinning team (single-row
// products, decode attention). Compare with 1 thread (no fork at all) in the same run: the
// difference is the price of a join, to be weighed against a step's joins
// (about 5 per layer and one for the LM head).
#include "bench_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/base/pool.h"
#include "engine/cpu/matmul/work_split.h"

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

// A unit of about `ns` nanoseconds of work on its thread alone.
void pool_bench_busy(int64_t ns, std::atomic<size_t>& sink, size_t u) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < until) {
    }
    sink.fetch_add(u, std::memory_order_relaxed);
}

// 32 units of range(1) ns each, as the single-row products split theirs: on
// the pool's tasks (Units) and on the spinning team (RowUnits), which the
// single-row products and decode attention use. The ideal time is
// 32 · range(1) / threads.
template <bool kTeam>
void pool_bench_units(benchmark::State& state) {
    const size_t threads = static_cast<size_t>(state.range(0));
    std::atomic<size_t> sink{0};
    auto unit = [&](size_t u) { pool_bench_busy(state.range(1), sink, u); };
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            if constexpr (kTeam) {
                matmul_split::for_each_row_unit(32, unit);
            } else {
                matmul_split::for_each_unit(32, unit);
            }
        }
    });
    benchmark::DoNotOptimize(sink.load());
}

void BM_Units(benchmark::State& state) { pool_bench_units<false>(state); }
void BM_RowUnits(benchmark::State& state) { pool_bench_units<true>(state); }

void pool_bench_threads(benchmark::internal::Benchmark* b) {
    const auto all = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    b->Arg(1)->Arg(2);
    if (all > 2) b->Arg(all);
}

void pool_bench_unit_work(benchmark::internal::Benchmark* b) {
    const auto all = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (int64_t t : {int64_t{1}, int64_t{2}, all})
        for (int64_t ns : {0, 2000}) b->Args({t, ns});
}

BENCHMARK(BM_Region)->Apply(pool_bench_threads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Units)->Apply(pool_bench_unit_work)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RowUnits)->Apply(pool_bench_unit_work)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

}  // namespace bench_pool

// The bare semantic scan (cosine top 10 over rows of dimension 384) at 100,000
// and 1,000,000 rows, with 1, 2 and every core:
//  - BM_CosineTopK: the scan searches run on; "GBps" is the rows' bytes over
//    the median time, "bw_ratio" that rate over the read bandwidth measured
//    in the same run with as many threads (best of a few passes),
//    "bw_ratio_paired" the median over iterations of the scan's rate over the
//    rate of a read-bandwidth pass run just before it (steadier on a machine
//    whose other load comes and goes), "over_1_thread" the speed-up over the
//    one-thread run of the same size;
//    "back_to_back_ms" is the median of searches run one right after the
//    other (no pass between them, the pool's threads never idle);
//  - BM_PlainFlatScan: the plain peer at the same thread count, a score for
//    every row into one array, then a partial sort of all of them;
//    "plain_over_scan" is its median time over the scan's.
//  - BM_ReadBandwidth: the read bandwidth itself (GB/s).
// bench/cosine_scan_torch_compare.py times PyTorch's `x @ q` and topk on the
// same shapes (outside CI).
//
// VEMRIX_BENCH_PIN_THREADS=1 keeps each pool thread on a CPU of its own
// (pool::pin_threads_to_cpus) for the whole benchmark program; the
// read-bandwidth threads keep the process's whole CPU set. Unpinned, a pool
// worker that spun through a read-bandwidth pass was seen left on the
// caller's CPU for several milliseconds while another CPU idled, so a search
// of up to about 100k rows ran at one thread's speed.
#include "bench_main.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <vector>

#include "read_bandwidth.h"

#include "engine/base/pool.h"
#include "rag/cosine_scan.h"

namespace bench_cosine_scan {

namespace {

using namespace vemrix;

constexpr size_t kScanBenchDim = 384;
constexpr size_t kScanBenchK = 10;
constexpr size_t kScanBenchMaxRows = 1000000;

struct ScanBenchRows {
    std::unique_ptr<float[]> rows;
    std::vector<std::vector<float>> queries;
};

// Uniform values in [-1, 1) from a xorshift generator: quick to make at 1.5 GB.
const ScanBenchRows& scan_bench_rows() {
    static const ScanBenchRows data = [] {
        ScanBenchRows d;
        const size_t n = kScanBenchMaxRows * kScanBenchDim;
        d.rows.reset(new float[n]);
        pool::parallel_ranges(0, n, size_t{1} << 20, [&](size_t lo, size_t hi) {
            uint64_t s = 0x9E3779B97F4A7C15ull ^ (lo * 0xD1B54A32D192ED03ull);
            for (size_t i = lo; i < hi; ++i) {
                s ^= s << 13;
                s ^= s >> 7;
                s ^= s << 17;
                d.rows[i] = static_cast<float>(static_cast<int32_t>(s >> 32)) * 0x1p-31f;
            }
        });
        uint64_t s = 88172645463325252ull;
        for (int q = 0; q < 16; ++q) {
            std::vector<float> v(kScanBenchDim);
            for (float& x : v) {
                s ^= s << 13;
                s ^= s >> 7;
                s ^= s << 17;
                x = static_cast<float>(static_cast<int32_t>(s >> 32)) * 0x1p-31f;
            }
            d.queries.push_back(std::move(v));
        }
        return d;
    }();
    return data;
}

float scan_bench_norm(const std::vector<float>& q) {
    float qq = 0.0f;
    for (float v : q) qq += v * v;
    return std::sqrt(qq);
}

size_t scan_bench_threads(int64_t arg) {
    return arg == 0 ? std::max<size_t>(1, pool::physical_cores()) : static_cast<size_t>(arg);
}

double scan_bench_median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median milliseconds of `search(query)` over the benchmark's iterations;
// with `paired`, each search follows a read-bandwidth pass and `paired`
// receives that pass's bytes per second.
template <typename F>
double scan_bench_median_ms(benchmark::State& state, size_t threads, F&& search,
                            std::vector<double>* paired = nullptr) {
    const ScanBenchRows& d = scan_bench_rows();
    std::vector<double> ms;
    pool::with_threads(threads, [&] {
        benchmark::DoNotOptimize(search(d.queries[0]));  // warm the pool
        size_t q = 0;
        for (auto _ : state) {
            if (paired) {
                double s = 0;
                benchmark::DoNotOptimize(bench_util::stream_sum(threads, &s));
                paired->push_back(static_cast<double>(bench_util::kStreamBytes) / s);
            }
            const auto t0 = std::chrono::steady_clock::now();
            auto hits = search(d.queries[q++ % d.queries.size()]);
            ms.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - t0)
                             .count());
            benchmark::DoNotOptimize(hits);
        }
    });
    if (paired)
        for (size_t i = 0; i < ms.size(); ++i) (*paired)[i] = (*paired)[i] * ms[i] * 1e-3;
    return scan_bench_median(ms);
}

[[maybe_unused]] const bool kScanBenchPinned = [] {
    const char* e = std::getenv("VEMRIX_BENCH_PIN_THREADS");
    if (e == nullptr || *e != '1') return false;
    bench_util::detail::allowed_cpus();  // taken before the caller is pinned
    return pool::pin_threads_to_cpus();
}();

std::map<std::pair<size_t, size_t>, double> g_scan_ms;  // (rows, threads) -> median ms

void BM_CosineTopK(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t threads = scan_bench_threads(state.range(1));
    const ScanBenchRows& d = scan_bench_rows();
    const double bw = bench_util::read_bandwidth(threads);
    std::vector<double> pass_bytes;  // per iteration: the pass's bytes per second x the scan's time
    const double ms = scan_bench_median_ms(
        state, threads,
        [&](const std::vector<float>& q) {
            return cosine_top_k(q.data(), scan_bench_norm(q), d.rows.get(), n, kScanBenchDim,
                                kScanBenchK);
        },
        &pass_bytes);
    g_scan_ms[{n, threads}] = ms;
    // The same searches back to back, with no read-bandwidth pass between
    // them: the pool's threads stay busy, so what the gap costs shows.
    std::vector<double> b2b;
    pool::with_threads(threads, [&] {
        for (size_t i = 0; i < 10; ++i) {
            const std::vector<float>& q = d.queries[i % d.queries.size()];
            const auto t0 = std::chrono::steady_clock::now();
            auto hits = cosine_top_k(q.data(), scan_bench_norm(q), d.rows.get(), n, kScanBenchDim,
                                     kScanBenchK);
            b2b.push_back(std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - t0)
                              .count());
            benchmark::DoNotOptimize(hits);
        }
    });
    state.counters["back_to_back_ms"] = scan_bench_median(b2b);
    const double bytes = static_cast<double>(n * kScanBenchDim * sizeof(float));
    for (double& p : pass_bytes) p = bytes / p;
    state.counters["bw_ratio_paired"] = scan_bench_median(pass_bytes);
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["pinned"] = kScanBenchPinned ? 1.0 : 0.0;
    state.counters["median_ms"] = ms;
    state.counters["GBps"] = bytes / (ms * 1e-3) / 1e9;
    state.counters["bw_ratio"] = bytes / (ms * 1e-3) / bw;
    if (auto one = g_scan_ms.find({n, 1}); one != g_scan_ms.end())
        state.counters["over_1_thread"] = one->second / ms;
}

void BM_PlainFlatScan(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t threads = scan_bench_threads(state.range(1));
    const ScanBenchRows& d = scan_bench_rows();
    std::vector<float> scores(n);
    std::vector<uint32_t> order(n);
    const double ms = scan_bench_median_ms(state, threads, [&](const std::vector<float>& q) {
        const float qn = scan_bench_norm(q);
        pool::parallel_ranges(0, n, 4096, [&](size_t lo, size_t hi) {
            for (size_t r = lo; r < hi; ++r) {
                const float* row = d.rows.get() + r * kScanBenchDim;
                float dot = 0.0f, nn = 0.0f;
                for (size_t i = 0; i < kScanBenchDim; ++i) {
                    dot += q[i] * row[i];
                    nn += row[i] * row[i];
                }
                scores[r] = dot / (qn * std::sqrt(nn));
            }
        });
        std::iota(order.begin(), order.end(), 0u);
        std::partial_sort(order.begin(), order.begin() + kScanBenchK, order.end(),
                          [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
        return order[0];
    });
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["median_ms"] = ms;
    if (auto scan = g_scan_ms.find({n, threads}); scan != g_scan_ms.end())
        state.counters["plain_over_scan"] = ms / scan->second;
}

void BM_ReadBandwidth(benchmark::State& state) {
    const size_t threads = scan_bench_threads(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(bench_util::read_bandwidth(threads));
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["GBps"] = bench_util::read_bandwidth(threads) / 1e9;
}

// Thread argument 0: one thread per physical core.
BENCHMARK(BM_ReadBandwidth)->Arg(1)->Arg(2)->Arg(0)->Iterations(1);
BENCHMARK(BM_CosineTopK)
    ->ArgsProduct({{100000, 1000000}, {1, 2, 0}})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFlatScan)
    ->ArgsProduct({{100000, 1000000}, {1, 2, 0}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

}  // namespace bench_cosine_scan

// Decode (one row) and prefill (128 rows; 512 for the K-quants) products at the shapes of a 1B
// Llama-style decoder, for every weight kind and 1, 2 and all threads.
//
// Each decode benchmark reports `bw_ratio`: the weight bytes it streams per
// second divided by the machine's read bandwidth measured with the same number
// of threads (a streaming sum over a buffer far larger than the last cache);
// the Q4_K and Q6_K rows also `portable_ratio`, their rate over the portable
// kernels' (the four-row decode forms off) measured just before.
// Prefill benchmarks report `gemm_ratio`: their FLOP rate divided by the f32
// GEMM's (the dense library routine) at the same shape and thread count; the
// F32 prefill row is the in-order tiled kernel that LinearLayer runs. Where
// the row-lane kernels run (AVX-512 VNNI), the Q8_0 and Q4_K prefill rows also
// report `per_row_ratio`: their rate over the one-row kernels' at the same
// shape and thread count, measured in the same run.
// Bf16Peak runs the multi-row bf16 product on the projection shapes of
// Qwen2.5-0.5B and Llama-3.2-1B for prompts of 128, 512 and 2048 rows and
// reports `peak_share`: the median over its calls of each call's FLOP rate
// over the f32 fused multiply-add peak of the same threads (bench/fma_peak.h,
// at the vector width of the form in use) measured just before and just
// after that call; the pool's threads and the peak's run pinned to the same
// first CPUs of the process's set. Bf16SharedPeak: the query, key and value
// products of those models in one region over one packing, as the decoder
// runs them; Bf16Unit: one unit of that product alone (288 rows by 64 weight
// rows); both the same way.
#include <hwy/targets.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_main.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/row_lane_kernels.h"
#include "engine/cpu/matmul/bf16_prompt_products.h"
#include "engine/cpu/matmul/lane_dot_block.h"
#include "engine/cpu/matmul/matmul.h"
#include "engine/cpu/matmul/quant_matmul.h"
#include "engine/tensor/q8_0_row_groups.h"
#include "fma_peak.h"
#include "kernel_choice.h"
#include "read_bandwidth.h"

namespace bench_matmul {

using namespace vemrix;

namespace {

// Q8_0rg: Q8_0 weights held in row groups, as the layers hold them. F16:
// half-precision weights (a GGUF's F16 tensors, read in place), whose
// prefill widens each band of rows for the in-order tiled kernel.
enum Kind { kF32, kBF16, kQ8_0, kQ4_K, kQ6_K, kQ8_0rg, kF16 };
const char* kKindNames[] = {"F32", "BF16", "Q8_0", "Q4_K", "Q6_K", "Q8_0rg", "F16"};

size_t all_threads() { return pool::physical_cores() > 0 ? std::max<size_t>(pool::physical_cores(), 1) : 1; }

// ---- read bandwidth --------------------------------------------------------
using namespace bench_util;

void BM_ReadBandwidth(benchmark::State& state) {
    const size_t threads = static_cast<size_t>(state.range(0));
    stream_sum(threads);  // fills the buffer outside the timed loop
    for (auto _ : state) benchmark::DoNotOptimize(stream_sum(threads));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

// ---- weights ---------------------------------------------------------------
struct Weights {
    Kind kind;
    size_t n, k;
    ArrayF32 f32;
    Array<bf16> bf;
    Array<f16> hf;
    std::vector<BlockQ8_0> q8;
    QuantizedMatrix<BlockQ8_0> q8g;
    std::vector<BlockQ4_K> q4;
    std::vector<BlockQ6_K> q6;
    size_t bytes = 0;
};

template <typename B>
std::vector<B> random_blocks(size_t count, std::mt19937& rng) {
    std::vector<B> v(count);
    std::vector<uint8_t> bytes(count * sizeof(B));
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t r = rng();
        std::memcpy(bytes.data() + i, &r, std::min<size_t>(4, bytes.size() - i));
    }
    std::memcpy(v.data(), bytes.data(), bytes.size());
    for (auto& b : v) {
        b.d = f16_from_f32(0.01f);
        if constexpr (std::is_same_v<B, BlockQ4_K>) b.dmin = f16_from_f32(0.005f);
    }
    return v;
}

// An [n, k] array of values in steps of 1e-4 within [-0.1, 0.1], stored
// through `narrow` (f32 as is, bf16, f16).
template <typename T, typename Narrow>
Array<T> random_dense(size_t n, size_t k, std::mt19937& rng, Narrow narrow) {
    Array<T> a = Array<T>::uninit({n, k});
    T* p = a.data();
    for (size_t i = 0; i < n * k; ++i) p[i] = narrow(static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-4f);
    return a;
}

// Holds one weight set at a time (the largest are hundreds of MB).
const Weights& weights(Kind kind, size_t n, size_t k) {
    static std::unique_ptr<Weights> cur;
    if (cur && cur->kind == kind && cur->n == n && cur->k == k) return *cur;
    cur.reset();
    auto w = std::make_unique<Weights>();
    w->kind = kind;
    w->n = n;
    w->k = k;
    std::mt19937 rng(42);
    switch (kind) {
        case kF32:
            w->f32 = random_dense<float>(n, k, rng, [](float v) { return v; });
            w->bytes = n * k * 4;
            break;
        case kBF16:
            w->bf = random_dense<bf16>(n, k, rng, bf16_from_f32);
            w->bytes = n * k * 2;
            break;
        case kF16:
            w->hf = random_dense<f16>(n, k, rng, f16_from_f32);
            w->bytes = n * k * 2;
            break;
        case kQ8_0:
            w->q8 = random_blocks<BlockQ8_0>(n * k / 32, rng);
            w->bytes = w->q8.size() * sizeof(BlockQ8_0);
            break;
        case kQ8_0rg: {
            const auto q8 = random_blocks<BlockQ8_0>(n * k / 32, rng);
            w->q8g.rows = n;
            w->q8g.cols = k;
            w->q8g.blocks.assign(q8.begin(), q8.end());
            q8_0_pack_row_groups(w->q8g);
            w->bytes = q8.size() * sizeof(BlockQ8_0);
            break;
        }
        case kQ4_K:
            w->q4 = random_blocks<BlockQ4_K>(n * k / 256, rng);
            w->bytes = w->q4.size() * sizeof(BlockQ4_K);
            break;
        case kQ6_K:
            w->q6 = random_blocks<BlockQ6_K>(n * k / 256, rng);
            w->bytes = w->q6.size() * sizeof(BlockQ6_K);
            break;
    }
    cur = std::move(w);
    return *cur;
}

ArrayF32 product(const Weights& w, const ArrayF32& x) {
    switch (w.kind) {
        case kF32: return matmul_f32_native(x, w.f32);
        case kBF16: return matmul_bf16_native(x, w.bf);
        case kF16: return matmul_f16_native(x, w.hf);
        case kQ8_0: return matmul_q8_0(x, w.q8);
        case kQ8_0rg: return matmul_q8_0(x, w.q8g);
        case kQ4_K: return matmul_q4_k(x, w.q4);
        case kQ6_K: return matmul_q6_k(x, w.q6);
    }
    return {};
}

ArrayF32 activations(size_t m, size_t k) {
    ArrayF32 x = ArrayF32::uninit({m, k});
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    for (size_t i = 0; i < m * k; ++i) x.data()[i] = g(rng);
    return x;
}

// Products per second of the decode product on the portable form (the
// Highway kernels only), best of five, on the same threads.
double portable_decode_rate(size_t threads, const Weights& w, const ArrayF32& x) {
    const ScopedKernelForm portable(KernelForm::kPortable);
    double best = 0;
    pool::with_threads(threads, [&] {
        benchmark::DoNotOptimize(product(w, x));
        for (int rep = 0; rep < 5; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(product(w, x));
            best = std::max(best, 1.0 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    });
    return best;
}

void BM_Decode(benchmark::State& state, Kind kind, size_t n, size_t k) {
    const size_t threads = static_cast<size_t>(state.range(0));
    const Weights& w = weights(kind, n, k);
    const ArrayF32 x = activations(1, k);
    const double bw = read_bandwidth(threads);
    // The K-quant rows also report `portable_ratio`: their rate over the
    // portable kernels' in the same run (1 where no four-row form runs).
    const bool four_rows =
        (kind == kQ4_K || kind == kQ6_K) && kernel_form() != KernelForm::kPortable;
    const double portable = four_rows ? portable_decode_rate(threads, w, x) : 0.0;
    pool::with_threads(threads, [&] {
        for (auto _ : state) benchmark::DoNotOptimize(product(w, x));
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes));
    state.counters["bw_ratio"] = benchmark::Counter(static_cast<double>(state.iterations()) * w.bytes / bw,
                                                    benchmark::Counter::kIsRate);
    if (four_rows)
        state.counters["portable_ratio"] =
            benchmark::Counter(static_cast<double>(state.iterations()) / portable, benchmark::Counter::kIsRate);
}

double gemm_flops(size_t threads, size_t m, size_t n, size_t k) {
    static std::map<std::array<size_t, 4>, double> cache;
    const std::array<size_t, 4> key{threads, m, n, k};
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const ArrayF32 x = activations(m, k);
    const Weights& w = weights(kF32, n, k);
    const ArrayF32 b = w.f32;
    double best = 0;
    pool::with_threads(threads, [&] {
        benchmark::DoNotOptimize(matmul_f32_library(x, b));
        for (int rep = 0; rep < 5; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(matmul_f32_library(x, b));
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::max(best, 2.0 * m * n * k / s);
        }
    });
    cache[key] = best;
    return best;
}

// FLOP rate of the block product on the portable form (no row lanes).
double per_row_flops(size_t threads, const Weights& w, const ArrayF32& x) {
    const size_t m = x.dim(0);
    double best = 0;
    const ScopedKernelForm portable(KernelForm::kPortable);
    pool::with_threads(threads, [&] {
        benchmark::DoNotOptimize(product(w, x));
        for (int rep = 0; rep < 3; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(product(w, x));
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::max(best, 2.0 * m * w.n * w.k / s);
        }
    });
    return best;
}

void BM_Prefill(benchmark::State& state, Kind kind, size_t m, size_t n, size_t k) {
    const size_t threads = static_cast<size_t>(state.range(0));
    const double ref = gemm_flops(threads, m, n, k);
    const Weights& w = weights(kind, n, k);
    const ArrayF32 x = activations(m, k);
    const bool lanes = kind != kF32 && kind != kF16 && (q8_0_kernels().row_lanes != nullptr);
    const double per_row = lanes ? per_row_flops(threads, w, x) : 0.0;
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            if (kind == kF32)
                benchmark::DoNotOptimize(matmul_f32_native_bias(x, w.f32, std::nullopt));
            else
                benchmark::DoNotOptimize(product(w, x));
        }
    });
    const double flops = 2.0 * m * n * k * static_cast<double>(state.iterations());
    state.counters["GFLOPs"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
    state.counters["gemm_ratio"] = benchmark::Counter(flops / ref, benchmark::Counter::kIsRate);
    if (lanes) state.counters["per_row_ratio"] = benchmark::Counter(flops / per_row, benchmark::Counter::kIsRate);
}

// The row-lane kernels alone, on one thread with activations and weights held
// in the second-level cache (128 rows, 64 weight rows of 2048 values, the
// unpacking of the weight rows included): `ns_per_block` is the time per
// weight block, weight row and sixteen-row group.
void BM_RowLaneTile(benchmark::State& state, Kind kind) {
    const size_t m = 128, n = 64, k = 2048;
    if (!q8_0_kernels().row_lanes) {
        state.SkipWithError("no row-lane form on this machine");
        return;
    }
    const ArrayF32 x = activations(m, k);
    std::mt19937 rng(3);
    const auto q4 = random_blocks<BlockQ4_K>(n * k / 256, rng);
    const auto q6 = random_blocks<BlockQ6_K>(n * k / 256, rng);
    const auto q8 = random_blocks<BlockQ8_0>(n * k / 32, rng);
    QuantizedMatrix<BlockQ8_0> q8g;
    q8g.rows = n;
    q8g.cols = k;
    q8g.blocks.assign(q8.begin(), q8.end());
    q8_0_pack_row_groups(q8g);
    const bool q8_kind = kind == kQ8_0 || kind == kQ8_0rg;
    std::vector<float> out(m * n);
    pool::with_threads(1, [&] {
        const QuantActivation act(x.data(), m, k, k, !q8_kind, q8_kind);
        for (auto _ : state) {
            if (kind == kQ4_K) act.tile(std::span<const BlockQ4_K>(q4), 0, m, 0, n, out.data(), n);
            if (kind == kQ6_K) act.tile(std::span<const BlockQ6_K>(q6), 0, m, 0, n, out.data(), n);
            if (kind == kQ8_0) act.tile(std::span<const BlockQ8_0>(q8), 0, m, 0, n, out.data(), n);
            if (kind == kQ8_0rg) act.tile(q8g, 0, m, 0, n, out.data(), n);
            benchmark::DoNotOptimize(out.data());
        }
    });
    const double units = static_cast<double>(m / kRowLanes) * n * (k / 256) * static_cast<double>(state.iterations());
    state.counters["ns_per_block"] = benchmark::Counter(units * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- the bf16 prompt product against the FMA peak --------------------------
size_t peak_lanes() {
    const KernelForm f = kernel_form();
    return (f == KernelForm::kAvx512 || f == KernelForm::kAvx512Vnni) ? 16 : 8;
}

// Seconds of `steps` steps of independent fused multiply-adds on each thread
// of the current pool of `threads` threads (the slowest thread's; each pool
// thread takes one share, all starting together), and their FLOP count. The
// pool's own threads run it, on the CPUs they run the products on.
double fma_peak_seconds(size_t threads, size_t steps, double& flops) {
    const size_t lanes = peak_lanes();
    std::atomic<size_t> arrived{0};
    std::vector<double> secs(threads, 0);
    pool::parallel_for(0, threads, [&](size_t i) {
        arrived.fetch_add(1);
        // Every share waits for the others (at most a second), so that no
        // thread takes two shares one after the other.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(vemrix_bench::fma_peak::run(lanes, steps));
        secs[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    flops = double(vemrix_bench::fma_peak::flops_per_step(lanes)) * double(steps) * double(threads);
    return *std::max_element(secs.begin(), secs.end());
}

// The peak's FLOP rate on the current pool.
double flops_rate(size_t threads, size_t steps) {
    double flops = 0;
    const double secs = fma_peak_seconds(threads, steps, flops);
    return flops / std::max(secs, 1e-12);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Runs `work` (`flops` FLOP per call) on `threads` pool threads, each timed
// call between two runs of the FMA peak on the same CPUs, and reports
// `peak_share`, the median over the calls of the call's FLOP rate over the
// mean of its two neighbouring peak rates (the machine's other load then
// weighs on both sides of each ratio alike), and the median `GFLOPs`. The
// peak runs take about as long as the call, at most 20 ms each.
template <typename Work>
void run_against_peak(benchmark::State& state, size_t threads, double flops, Work&& work) {
    static const bool pinned = pool::pin_threads_to_cpus();
    (void)pinned;
    if (!vemrix_bench::fma_peak::supported(peak_lanes())) {
        state.SkipWithError("no FMA peak form on this machine");
        return;
    }
    std::vector<double> shares, rates;
    pool::with_threads(threads, [&] {
        work();
        const auto t0 = std::chrono::steady_clock::now();
        work();
        const double call = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Steps of about the call's length (a first run gives the rate).
        double peak_flops = 0;
        const double probe = fma_peak_seconds(threads, 1 << 16, peak_flops);
        const double steps_per_s = double(1 << 16) / std::max(probe, 1e-9);
        const size_t steps = std::clamp<size_t>(static_cast<size_t>(steps_per_s * std::min(call, 0.02)), 1 << 14, 1 << 24);
        double before = flops_rate(threads, steps);
        for (auto _ : state) {
            const auto a = std::chrono::steady_clock::now();
            work();
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
            state.SetIterationTime(secs);
            const double after = flops_rate(threads, steps);
            rates.push_back(flops / secs);
            shares.push_back(flops / secs / (0.5 * (before + after)));
            before = after;
        }
    });
    state.counters["GFLOPs"] = median(rates) / 1e9;
    state.counters["peak_share"] = median(shares);
}

void BM_Bf16Peak(benchmark::State& state, size_t n, size_t k) {
    const size_t m = static_cast<size_t>(state.range(0)), threads = static_cast<size_t>(state.range(1));
    const Weights& w = weights(kBF16, n, k);
    const ArrayF32 x = activations(m, k);
    run_against_peak(state, threads, 2.0 * double(m) * double(n) * double(k),
                     [&] { benchmark::DoNotOptimize(product(w, x)); });
}

// The products that share one input in the decoder, as it runs them: query,
// key and value (or gate and up) in one region over one packing of the rows.
void BM_Bf16SharedPeak(benchmark::State& state, std::vector<size_t> ns, size_t k) {
    const size_t m = static_cast<size_t>(state.range(0)), threads = static_cast<size_t>(state.range(1));
    const ArrayF32 x = activations(m, k);
    std::mt19937 rng(42);
    std::vector<Array<bf16>> ws;
    std::vector<ArrayF32> outs;
    std::vector<Bf16Product> prods;
    double flops = 0;
    size_t features = 0;
    for (size_t n : ns) {
        features += n;
        ws.push_back(random_dense<bf16>(n, k, rng, bf16_from_f32));
        outs.push_back(ArrayF32::uninit({m, n}));
        flops += 2.0 * double(m) * double(n) * double(k);
    }
    for (size_t i = 0; i < ns.size(); ++i) prods.push_back({ws[i].data(), ns[i], outs[i].data(), ns[i], nullptr});
    run_against_peak(state, threads, flops, [&] {
        const Bf16PromptRows rows(x.data(), k, m, k, features);
        bf16_prompt_products(rows, prods);
        benchmark::DoNotOptimize(outs.front().data());
    });
}

// One unit of the multi-row bf16 product alone, on one thread: 288 packed
// rows by 64 weight rows of k values (the largest unit the product runs),
// repeated, so its panels, lanes and rows come from the caches.
void BM_Bf16Unit(benchmark::State& state) {
    const size_t m = 288, n = 64, k = static_cast<size_t>(state.range(0));
    const ArrayF32 x = activations(m, k);
    const Weights& w = weights(kBF16, n, k);
    const std::vector<size_t> starts = bf16_row_blocks(m);
    std::vector<float> packed(m * (k / 16 * 16)), out(m * n);
    bf16_pack_rows(x.data(), k, m, k, starts.data(), 0, starts.size() - 1, packed.data());
    run_against_peak(state, 1, 2.0 * double(m) * double(n) * double(k), [&] {
        lane_dot_bf16_block_packed(packed.data(), x.data(), k, m, k, starts.data(), 0, starts.size() - 1,
                                   w.bf.data(), k, n, out.data(), n);
        benchmark::DoNotOptimize(out.data());
    });
}

void register_all() {
    const size_t t_all = all_threads();
    std::vector<int64_t> threads = {1, 2};
    if (t_all > 2) threads.push_back(static_cast<int64_t>(t_all));
    auto* bw = benchmark::RegisterBenchmark("ReadBandwidth", BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (auto t : threads) bw->Arg(t);
    const std::vector<std::pair<size_t, size_t>> shapes = {{8192, 2048}, {2048, 8192}, {2048, 2048}, {128256, 2048}};
    for (const auto& [n, k] : shapes)
        for (Kind kind : {kF32, kBF16, kF16, kQ8_0, kQ8_0rg, kQ4_K, kQ6_K}) {
            // The f32 LM head alone would need 1 GiB; its row is skipped to spare the shared machine.
            if (kind == kF32 && n == 128256) continue;
            const std::string name = std::string("Decode/") + kKindNames[kind] + "/" + std::to_string(n) + "x" + std::to_string(k);
            auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Decode, kind, n, k)->Unit(benchmark::kMicrosecond)->UseRealTime();
            for (auto t : threads) b->Arg(t);
        }
    for (Kind kind : {kF32, kBF16, kF16, kQ8_0, kQ8_0rg, kQ4_K, kQ6_K}) {
        const std::string name = std::string("Prefill128/") + kKindNames[kind] + "/2048x2048";
        auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Prefill, kind, size_t{128}, size_t{2048}, size_t{2048})->Unit(benchmark::kMillisecond)->UseRealTime();
        for (auto t : threads) b->Arg(t);
    }
    // A 512-token prompt: the K-quant row-lane units then cover 512 rows.
    for (Kind kind : {kQ8_0, kQ4_K, kQ6_K}) {
        const std::string name = std::string("Prefill512/") + kKindNames[kind] + "/2048x8192";
        auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Prefill, kind, size_t{512}, size_t{2048}, size_t{8192})->Unit(benchmark::kMillisecond)->UseRealTime();
        for (auto t : threads) b->Arg(t);
    }
    // The projections of Qwen2.5-0.5B (hidden 896: q/o, k/v, gate/up, down) and
    // Llama-3.2-1B (hidden 2048), [n, k].
    const std::vector<std::pair<size_t, size_t>> bf16_shapes = {
        {896, 896}, {128, 896}, {4864, 896}, {896, 4864}, {2048, 2048}, {512, 2048}, {8192, 2048}, {2048, 8192}};
    std::vector<int64_t> peak_threads = {1, 2};
    if (t_all >= 4) peak_threads.push_back(4);
    for (const auto& [n, k] : bf16_shapes) {
        const std::string name = "Bf16Peak/" + std::to_string(n) + "x" + std::to_string(k);
        auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Bf16Peak, n, k)->Unit(benchmark::kMillisecond)->UseManualTime();
        b->ArgNames({"rows", "threads"});
        for (int64_t m : {128, 512, 2048})
            for (int64_t t : peak_threads) b->Args({m, t});
    }
    // Query, key and value of Qwen2.5-0.5B and Llama-3.2-1B, as one region.
    const std::vector<std::pair<std::vector<size_t>, size_t>> shared = {{{896, 128, 128}, 896},
                                                                        {{2048, 512, 512}, 2048}};
    for (const auto& [ns, k] : shared) {
        std::string name = "Bf16SharedPeak/";
        for (size_t i = 0; i < ns.size(); ++i) name += (i ? "+" : "") + std::to_string(ns[i]);
        name += "x" + std::to_string(k);
        auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Bf16SharedPeak, ns, k)
                      ->Unit(benchmark::kMillisecond)
                      ->UseManualTime();
        b->ArgNames({"rows", "threads"});
        for (int64_t m : {128, 512, 2048})
            for (int64_t t : peak_threads) b->Args({m, t});
    }
    benchmark::RegisterBenchmark("Bf16Unit", BM_Bf16Unit)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->ArgName("k")
        ->Args({896})
        ->Args({2048})
        ->Args({4864})
        ->Args({8192});
    for (Kind kind : {kQ8_0, kQ8_0rg, kQ4_K, kQ6_K})
        benchmark::RegisterBenchmark((std::string("RowLaneTile/") + kKindNames[kind]).c_str(), BM_RowLaneTile, kind)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
}

}  // namespace

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    vemrix_bench::choose_kernels_from_environment();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_matmul

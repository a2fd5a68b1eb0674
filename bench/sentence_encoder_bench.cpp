// Sentences per second of the whole sentence-encoder road at the
// all-MiniLM-L6-v2 shape (vocabulary 30522, hidden 384, 6 layers, 12 heads,
// intermediate 1536, random weights, the bert-base-uncased tokenizer):
// tokenization, embeddings, layers, mean pooling and L2 normalisation, for a
// batch of 32 texts of 128 tokens and for one text of 16 tokens, with all
// pool threads, with 2 and with 4. The encoder's three product shapes at
// 32 x 128 rows run on the packed kernel the encoder uses and on the dense
// library routine, and BM_FmaPeak measures what the threads' fused
// multiply-adds can do at all (8 and 16 lanes): read each run's GFLOPS
// against it. VEMRIX_BENCH_AVX2=1 holds the SIMD kernels to their AVX2 forms
// (bench/kernel_choice.h). The PyTorch baseline of the same road is
// bench/encoder_torch_compare.py, which runs this program too and prints the
// ratios.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "engine/base/gemm.h"
#include "engine/base/pool.h"
#include "engine/cpu/matmul/packed_gemm.h"
#include "fma_peak.h"
#include "kernel_choice.h"
#include "minilm_fixture.h"
#include "models/sentence_encoder/sentence_encoder.h"

namespace vemrix::bench_sentence_encoder {
namespace {

using namespace minilm_bench;

// A text of `words` single-token words; with [CLS] and [SEP] it is words + 2 tokens.
std::string text_of(size_t words, size_t seed) {
    static const char* kWords[] = {"the", "cat", "sat",   "on",   "a",   "mat",  "and", "dog",
                                   "ran", "to",  "house", "with", "red", "door", "in",  "sun"};
    std::vector<const char*> w;
    for (size_t i = 0; i < words; ++i) w.push_back(kWords[(i * 7 + seed) % 16]);
    return fmt::format("{}", fmt::join(w, " "));
}

double flops_per_sentence(size_t seq) {
    const double s = double(seq), h = double(kHidden), i = double(kInter);
    return double(kLayers) * (2.0 * s * (4.0 * h * h + 2.0 * h * i) + 4.0 * s * s * h);
}

size_t threads_arg(int64_t t) { return t == 0 ? pool::num_threads() : size_t(t); }

// CPU seconds the process (every thread) has used so far.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// GFLOPS per CPU second the process used, times the thread count: the rate
// the threads would reach on cores of their own, whatever else the machine
// runs (on a busy machine wall time mostly measures the neighbours). Time a
// thread spends spinning while it waits counts as used.
void set_cpu_rate(benchmark::State& state, double flops_per_iteration, double cpu_seconds,
                  size_t threads) {
    if (cpu_seconds > 0)
        state.counters["GFLOPS_cpu"] =
            double(state.iterations()) * flops_per_iteration * 1e-9 / cpu_seconds * double(threads);
}

// Args: batch, tokens per text, threads (0 = all pool threads).
void BM_SentenceEncodeBatch(benchmark::State& state) {
    const size_t batch = size_t(state.range(0)), seq = size_t(state.range(1));
    const size_t threads = threads_arg(state.range(2));
    const SentenceEncoder& model = minilm_model("vemrix_bench_minilm");
    std::vector<std::string> texts;
    for (size_t b = 0; b < batch; ++b) texts.push_back(text_of(seq - 2, b));
    const EncodeOptions opt{true, PoolingStrategy::Mean};
    const double cpu0 = process_cpu_seconds();
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            auto v = model.encode_batch(texts, opt);
            if (!v.ok() || v->size() != batch) state.SkipWithError("encode_batch failed");
            benchmark::DoNotOptimize(v);
        }
    });
    set_cpu_rate(state, double(batch) * flops_per_sentence(seq), process_cpu_seconds() - cpu0,
                 threads);
    state.counters["threads"] = double(threads);
    state.counters["sentences_per_s"] =
        benchmark::Counter(double(batch), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOPS"] = benchmark::Counter(double(batch) * flops_per_sentence(seq) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

size_t rows_arg(const benchmark::State& state) { return size_t(state.range(3)); }

// Times one call of `product` per iteration on `threads` and sets the rate
// counters of an m x k x n product.
template <typename Product>
void time_product(benchmark::State& state, size_t m, size_t k, size_t n, size_t threads,
                  Product&& product) {
    const double cpu0 = process_cpu_seconds();
    pool::with_threads(threads, [&] {
        for (auto _ : state) product();
    });
    set_cpu_rate(state, 2.0 * double(m) * double(k) * double(n), process_cpu_seconds() - cpu0,
                 threads);
    state.counters["threads"] = double(threads);
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * double(m) * double(k) * double(n) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The dense routine on one of the encoder's product shapes at 32 x 128 rows
// and at 16 rows (one short text). Args: k, n, threads, rows.
void BM_SentenceGemmF32(benchmark::State& state) {
    const size_t m = rows_arg(state), k = size_t(state.range(0)), n = size_t(state.range(1));
    std::vector<float> a(m * k, 0.01f), b(k * n, 0.02f), c(m * n);
    time_product(state, m, k, n, threads_arg(state.range(2)), [&] {
        gemm_f32(MatRef{a.data(), m, k, ptrdiff_t(k), 1}, MatRef{b.data(), k, n, ptrdiff_t(n), 1},
                 c.data(), ptrdiff_t(n), GemmThreads::Pool);
        benchmark::DoNotOptimize(c.data());
    });
}

// The packed kernel the encoder's products run on, same shapes, with the
// bias added. Args: k, n, threads, rows.
void BM_SentencePackedGemm(benchmark::State& state) {
    const size_t m = rows_arg(state), k = size_t(state.range(0)), n = size_t(state.range(1));
    std::vector<float> a(m * k, 0.01f), w(n * k, 0.02f), bias(n, 0.5f), c(m * n);
    const PackedWeightsF32 packed(w.data(), n, k, k);
    time_product(state, m, k, n, threads_arg(state.range(2)), [&] {
        packed_gemm_f32(a.data(), m, k, packed, PackedGemmEpilogue{bias.data(), std::nullopt}, c.data(),
                        n);
        benchmark::DoNotOptimize(c.data());
    });
}

// The same products from the weights in place (no packing, the form of
// short inputs), same shapes and arguments.
void BM_SentenceUnpackedGemm(benchmark::State& state) {
    const size_t m = rows_arg(state), k = size_t(state.range(0)), n = size_t(state.range(1));
    std::vector<float> a(m * k, 0.01f), w(n * k, 0.02f), bias(n, 0.5f), c(m * n);
    time_product(state, m, k, n, threads_arg(state.range(2)), [&] {
        unpacked_gemm_f32(a.data(), m, k, w.data(), n, k, k, PackedGemmEpilogue{bias.data(), std::nullopt},
                          c.data(), n);
        benchmark::DoNotOptimize(c.data());
    });
}

// Packing weights read in place for one product of many rows (what a batch
// pays per layer and call). Args: k, n, threads.
void BM_SentencePackForCall(benchmark::State& state) {
    const size_t k = size_t(state.range(0)), n = size_t(state.range(1));
    const size_t threads = threads_arg(state.range(2));
    std::vector<float> w(n * k, 0.02f);
    PanelStorage storage;
    const PackedWeightsF32 in_place = PackedWeightsF32::in_place(w.data(), n, k, k);
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            const PackedPanels p = pack_for_call(in_place, storage);
            benchmark::DoNotOptimize(p.data);
        }
    });
    state.counters["threads"] = double(threads);
    state.counters["GBps"] = benchmark::Counter(double(n * k * sizeof(float)) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Independent fused multiply-adds on every thread: the f32 peak the other
// figures are read against. Args: threads, lanes (8 or 16).
void BM_FmaPeak(benchmark::State& state) {
    const size_t threads = threads_arg(state.range(0)), lanes = size_t(state.range(1));
    if (!vemrix_bench::fma_peak::supported(lanes)) {
        state.SkipWithError("no such vectors here");
        return;
    }
    constexpr size_t kSteps = 1 << 22;
    // Threads of their own, all started for every iteration, so that no
    // thread ever takes a second thread's share.
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        std::vector<std::thread> team;
        for (size_t t = 0; t < threads; ++t)
            team.emplace_back(
                [&] { benchmark::DoNotOptimize(vemrix_bench::fma_peak::run(lanes, kSteps)); });
        for (std::thread& t : team) t.join();
    }
    const double flops =
        double(threads) * double(vemrix_bench::fma_peak::flops_per_step(lanes)) * double(kSteps);
    set_cpu_rate(state, flops, process_cpu_seconds() - cpu0, threads);
    state.counters["threads"] = double(threads);
    state.counters["GFLOPS"] =
        benchmark::Counter(double(threads) * double(vemrix_bench::fma_peak::flops_per_step(lanes)) *
                               double(kSteps) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SentenceEncodeBatch)
    ->ArgsProduct({{32}, {128}, {0, 2, 4}})
    ->ArgsProduct({{1}, {16}, {0, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SentenceGemmF32)
    ->ArgsProduct({{384}, {384, 1152, 1536}, {1, 2, 4}, {4096}})
    ->ArgsProduct({{1536}, {384}, {1, 2, 4}, {4096}})
    ->ArgsProduct({{384}, {1536}, {1, 2}, {16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The packed and in-place products on the same shapes: a batch's rows, and
// the row counts of short texts on both sides of the in-place limit.
void product_shapes(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{384}, {384, 1152, 1536}, {1, 2, 4}, {4096}})
        ->ArgsProduct({{1536}, {384}, {1, 2, 4}, {4096}})
        ->ArgsProduct({{384}, {1536}, {1, 2}, {9, 16, 32, 64, 128}})
        ->ArgsProduct({{1536}, {384}, {1, 2}, {16, 128}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}
BENCHMARK(BM_SentencePackedGemm)->Apply(product_shapes);
BENCHMARK(BM_SentenceUnpackedGemm)->Apply(product_shapes);
BENCHMARK(BM_SentencePackForCall)
    ->ArgsProduct({{384}, {1536}, {1, 2}})
    ->ArgsProduct({{1536}, {384}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FmaPeak)
    ->ArgsProduct({{1, 2, 4}, {8, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    vemrix_bench::choose_kernels_from_environment();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace vemrix::bench_sentence_encoder

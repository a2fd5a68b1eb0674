// Sentences per second of the whole sentence-encoder road at the
// all-MiniLM-L6-v2 shape (vocabulary 30522, hidden 384, 6 layers, 12 heads,
// intermediate 1536, random weights, the bert-base-uncased tokenizer):
// tokenization, embeddings, layers, mean pooling and L2 normalisation, for a
// batch of 32 texts of 128 tokens and for one text of 16 tokens, with all
// pool threads and with 2. The f32 GEMM on the encoder's largest product
// shape runs as the peer: read each run's GFLOPS against it. The PyTorch
// baseline of the same road is bench/encoder_torch_compare.py, which runs
// this program too and prints the ratios.
#include "bench_main.h"
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/base/gemm.h"
#include "engine/base/pool.h"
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

// Args: batch, tokens per text, threads (0 = all pool threads).
void BM_SentenceEncodeBatch(benchmark::State& state) {
    const size_t batch = size_t(state.range(0)), seq = size_t(state.range(1));
    const size_t threads = threads_arg(state.range(2));
    const SentenceEncoder& model = minilm_model("vemrix_bench_minilm");
    std::vector<std::string> texts;
    for (size_t b = 0; b < batch; ++b) texts.push_back(text_of(seq - 2, b));
    const EncodeOptions opt{true, PoolingStrategy::Mean};
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            auto v = model.encode_batch(texts, opt);
            if (!v.ok() || v->size() != batch) state.SkipWithError("encode_batch failed");
            benchmark::DoNotOptimize(v);
        }
    });
    state.counters["threads"] = double(threads);
    state.counters["sentences_per_s"] =
        benchmark::Counter(double(batch), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOPS"] = benchmark::Counter(double(batch) * flops_per_sentence(seq) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The dense routine on the encoder's largest product shape (32 × 128 rows).
void BM_SentenceGemmF32(benchmark::State& state) {
    const size_t m = 4096, k = kHidden, n = kInter;
    const size_t threads = threads_arg(state.range(0));
    std::vector<float> a(m * k, 0.01f), b(k * n, 0.02f), c(m * n);
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            gemm_f32(MatRef{a.data(), m, k, ptrdiff_t(k), 1},
                     MatRef{b.data(), k, n, ptrdiff_t(n), 1}, c.data(), ptrdiff_t(n),
                     GemmThreads::Pool);
            benchmark::DoNotOptimize(c.data());
        }
    });
    state.counters["threads"] = double(threads);
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * double(m) * double(k) * double(n) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SentenceEncodeBatch)
    ->Args({32, 128, 0})
    ->Args({32, 128, 2})
    ->Args({1, 16, 0})
    ->Args({1, 16, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SentenceGemmF32)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vemrix::bench_sentence_encoder

BENCHMARK_MAIN();

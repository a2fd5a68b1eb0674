// A whole Llama-3.2-1B-shaped decoder (vocabulary 128256, hidden 2048, 16
// layers, 32 query heads and 8 key/value heads of 64, SwiGLU 8192, tied LM
// head) with random Q4_K, Q8_0, Q6_K or bf16 weights: one decode step at cache
// context 512 (embedding, layers, final norm, LM head) and prefill of 128 or
// 512 tokens from an empty cache (logits of the last token only), with all
// physical cores of the process's CPU set, 4, 2 and 1 thread.
//
// `tok_per_s` is tokens per second. For decode, `bw_ratio` is the weight bytes
// one step streams (layers and LM head) times the step rate over the read
// bandwidth measured in the same run with the same thread count.
// With VEMRIX_BENCH_ONE_ROW=1, prefill also reports `one_row_ratio`: the pass
// rate over that of the same pass with the row-lane kernels off (the one-row
// block kernels), measured in the same run. VEMRIX_BENCH_AVX2=1 restricts every kernel to its AVX2
// form on a machine that has more. bench/llama_cpp_compare.sh runs these beside llama.cpp on a GGUF
// file of the same shape, alternated.
#include "bench_main.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <hwy/targets.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/base/pool.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/row_lane_kernels.h"
#include "engine/cpu/decoder/rope_decoder_layer.h"
#include "engine/layer_weights/embedding_tables.h"
#include "random_quant.h"
#include "kernel_choice.h"
#include "read_bandwidth.h"

namespace bench_model {

using namespace vemrix;

namespace {

constexpr size_t kVocab = 128256, kLayers = 16, kHidden = 2048, kHeads = 32, kKvHeads = 8,
                 kHeadDim = 64, kFfn = 8192;
constexpr size_t kKvDim = kKvHeads * kHeadDim;
constexpr size_t kDecodeContext = 512, kMaxContext = 1024;

enum Kind { kQ4_K = 0, kQ8_0 = 1, kQ6_K = 2, kBF16 = 3 };
const char* kKindNames[] = {"Q4_K", "Q8_0", "Q6_K", "BF16"};

// Random bf16 weights of a trained layer's scale (about 0.02), drawn from a
// table of 4096 normal values (a billion draws would take long).
Array<bf16> random_bf16_matrix(size_t rows, size_t cols, std::mt19937& rng) {
    static const std::vector<bf16> table = [] {
        std::mt19937 r(99);
        std::normal_distribution<float> d(0.0f, 0.02f);
        std::vector<bf16> t(4096);
        for (auto& v : t) v = bf16_from_f32(d(r));
        return t;
    }();
    Array<bf16> w = Array<bf16>::uninit({rows, cols});
    uint32_t bits = 0;
    size_t left = 0;
    w.for_each([&](bf16& v) {
        if (left == 0) {
            bits = rng();
            left = 2;
        }
        v = table[bits & 4095];
        bits >>= 16;
        --left;
    });
    return w;
}

LinearLayer model_random_layer(Kind kind, size_t out, size_t in, std::mt19937& rng, size_t& bytes) {
    switch (kind) {
        case kQ4_K:
            bytes += out * in / QK_K * sizeof(BlockQ4_K);
            return LinearLayer::new_q4_k(bench_util::random_quant_matrix<BlockQ4_K>(out, in, rng),
                                         std::nullopt);
        case kQ6_K:
            bytes += out * in / QK_K * sizeof(BlockQ6_K);
            return LinearLayer::new_q6_k(bench_util::random_quant_matrix<BlockQ6_K>(out, in, rng),
                                         std::nullopt);
        case kBF16:
            bytes += out * in * sizeof(bf16);
            return LinearLayer::new_bf16(random_bf16_matrix(out, in, rng), std::nullopt);
        case kQ8_0: break;
    }
    bytes += out * in / QK8_0 * sizeof(BlockQ8_0);
    return LinearLayer::new_q8_0(bench_util::random_quant_matrix<BlockQ8_0>(out, in, rng),
                                 std::nullopt);
}

struct Model {
    Kind kind;
    std::unique_ptr<CpuEmbeddings> embeddings;  // the word table (Q8_0; one row read per token)
    std::vector<RopeDecoderLayer> layers;
    std::unique_ptr<Normalization> final_norm;
    std::unique_ptr<LinearLayer> lm_head;
    std::unique_ptr<CpuKVCache> cache;
    size_t weight_bytes = 0;  // layers and LM head: what one decode step streams
};

// Holds one model at a time (the Q8_0 one is about 1.6 GB, the bf16 one 2.9 GB).
Model& model(Kind kind) {
    static std::unique_ptr<Model> cur;
    if (cur && cur->kind == kind) return *cur;
    cur.reset();
    auto s = std::make_unique<Model>();
    s->kind = kind;
    std::mt19937 rng(4321);
    auto rope = std::make_shared<const RoPE>(RoPE::new_rope(kHeadDim, kMaxContext + 16, nullptr, 500000.0f));
    size_t& b = s->weight_bytes;
    for (size_t l = 0; l < kLayers; ++l) {
        auto attn = DecoderAttention::from_layers(model_random_layer(kind, kHidden, kHidden, rng, b),
                                                  model_random_layer(kind, kKvDim, kHidden, rng, b),
                                                  model_random_layer(kind, kKvDim, kHidden, rng, b),
                                                  model_random_layer(kind, kHidden, kHidden, rng, b),
                                                  {kHidden, kHeads, kKvHeads});
        SwiGluFeedForward ffn{model_random_layer(kind, kFfn, kHidden, rng, b),
                              model_random_layer(kind, kFfn, kHidden, rng, b),
                              model_random_layer(kind, kHidden, kFfn, rng, b), Activation::Silu};
        s->layers.push_back(RopeDecoderLayer{std::move(attn.value()), std::move(ffn), rope,
                                             RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f),
                                             RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f)});
    }
    s->lm_head = std::make_unique<LinearLayer>(model_random_layer(kind, kVocab, kHidden, rng, b));
    auto table = std::make_shared<const QuantizedMatrix<BlockQ8_0>>(
        bench_util::random_quant_matrix<BlockQ8_0>(kVocab, kHidden, rng));
    auto emb = CpuEmbeddings::from_tables(EmbeddingTable(table), std::nullopt, std::nullopt);
    if (!emb.ok()) std::abort();
    s->embeddings = std::make_unique<CpuEmbeddings>(std::move(emb.value()));
    s->final_norm = std::make_unique<Normalization>(RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f));
    s->cache = std::make_unique<CpuKVCache>(kLayers, 1, kMaxContext + 1, kKvDim);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& [k, v] : s->cache->layers()) {
        k.for_each([&](float& x) { x = u(rng); });
        v.for_each([&](float& x) { x = u(rng); });
    }
    cur = std::move(s);
    return *cur;
}

// Runs `tokens` new tokens from cache position `context`; logits of the last one.
void forward(Model& s, size_t context, size_t tokens) {
    if (!s.cache->set_seq_length(context).ok()) std::abort();
    std::vector<uint32_t> ids(tokens);
    for (size_t i = 0; i < tokens; ++i) ids[i] = static_cast<uint32_t>((context + i) * 7919 % kVocab);
    ArrayF32 h = s.embeddings->forward(Array<uint32_t>::from_vector({1, tokens}, ids), nullptr, context, false);
    for (size_t l = 0; l < kLayers; ++l) {
        auto views = s.cache->layer_views_extended(l, tokens);
        if (!views.ok()) std::abort();
        auto r = s.layers[l].forward(h, nullptr, context, views->first, views->second);
        if (!r.ok()) std::abort();
        h = std::move(r.value());
    }
    if (!s.cache->increment_len(tokens).ok()) std::abort();
    const ArrayF32 last = h.index_axis(1, tokens - 1).to_owned();  // [1, hidden]
    const ArrayF32 normed = s.final_norm->forward(last.reshape(Shape{1, 1, kHidden}).value());
    const ArrayF32 logits = s.lm_head->matmul(normed.reshape(Shape{1, kHidden}).value());
    benchmark::DoNotOptimize(logits.data());
}

void BM_Decode(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const size_t threads = static_cast<size_t>(state.range(1));
    Model& s = model(kind);
    const double bw = bench_util::read_bandwidth(threads);
    pool::with_threads(threads, [&] {
        forward(s, kDecodeContext, 1);  // warm-up
        for (auto _ : state) forward(s, kDecodeContext, 1);
    });
    state.SetLabel(kKindNames[kind]);
    const double steps = static_cast<double>(state.iterations());
    state.counters["tok_per_s"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["bw_ratio"] = benchmark::Counter(steps * s.weight_bytes / bw, benchmark::Counter::kIsRate);
    state.counters["read_GBps"] = bw / 1e9;
}

void BM_Prefill(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const size_t tokens = static_cast<size_t>(state.range(1));
    const size_t threads = static_cast<size_t>(state.range(2));
    Model& s = model(kind);
    // The best of two passes with the row-lane kernels off.
    double one_row_s = 0;
    const char* one_row = std::getenv("VEMRIX_BENCH_ONE_ROW");
    if (one_row && *one_row == '1' && q8_0_kernels().row_lanes) {
        const ScopedKernelForm portable(KernelForm::kPortable);
        pool::with_threads(threads, [&] {
            for (int rep = 0; rep < 2; ++rep) {
                const auto t0 = std::chrono::steady_clock::now();
                forward(s, 0, tokens);
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                one_row_s = rep == 0 ? t : std::min(one_row_s, t);
            }
        });
    }
    pool::with_threads(threads, [&] {
        forward(s, 0, tokens);  // warm-up
        for (auto _ : state) forward(s, 0, tokens);
    });
    state.SetLabel(kKindNames[kind]);
    state.counters["tok_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * tokens), benchmark::Counter::kIsRate);
    if (one_row_s > 0)
        state.counters["one_row_ratio"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * one_row_s, benchmark::Counter::kIsRate);
}

}  // namespace

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    vemrix_bench::choose_kernels_from_environment();
    benchmark::Initialize(&argc, argv);
    std::vector<size_t> threads = bench_util::thread_counts();
    threads.push_back(1);
    auto* d = benchmark::RegisterBenchmark("Decode", BM_Decode);
    auto* p = benchmark::RegisterBenchmark("Prefill", BM_Prefill);
    for (int64_t kind : {kQ4_K, kQ8_0, kQ6_K, kBF16})
        for (size_t tc : threads) {
            const auto t = static_cast<int64_t>(tc);
            d->Args({kind, t});
            for (int64_t n : {128, 512}) p->Args({kind, n, t});
        }
    d->ArgNames({"kind", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
    p->ArgNames({"kind", "tokens", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_model

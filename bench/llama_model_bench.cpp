// A Llama-3.2-1B-shaped model through the whole CPU path of a Llama-style
// model (token embeddings, 16 decoder layers, final norm, tied LM head over
// the 128256-entry table): a 128-token prefill that projects only its last
// position to logits, and a one-token decode step at context 128, with Q4_K
// and Q8_0 layer weights (the embedding table and the head it shares are
// Q8_0 in both), with all physical cores and with 2 threads.
//
// `tok_per_s` is tokens per second (128 per prefill, 1 per decode step).
// `bw_ratio` is the weight bytes a pass streams (layers and head; the
// embedding rows looked up are negligible) times the pass rate, divided by
// the read bandwidth measured in the same run with the same threads: 1.0 is
// the bound of a pass that reads its weights once. Weights are random blocks
// with sane scales; norms are ones.
#include "bench_main.h"

#include <cstring>
#include <memory>
#include <random>

#include "engine/base/pool.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "models/llama/cpu_decoder.h"
#include "models/llama/model.h"
#include "random_quant.h"
#include "llama_pass.h"
#include "read_bandwidth.h"

namespace bench_llama_model {

using namespace vemrix;

namespace {

constexpr size_t kLayers = 16, kHidden = 2048, kHeads = 32, kKvHeads = 8, kHeadDim = 64,
                 kFfn = 8192, kVocab = 128256, kPrompt = 128;
constexpr size_t kKvDim = kKvHeads * kHeadDim;

enum Kind { kQ4_K = 0, kQ8_0 = 1 };
const char* kKindNames[] = {"Q4_K", "Q8_0"};

LinearLayer random_layer(Kind kind, size_t out, size_t in, std::mt19937& rng, size_t& bytes) {
    if (kind == kQ4_K) {
        bytes += out * in / QK_K * sizeof(BlockQ4_K);
        return LinearLayer::new_q4_k(bench_util::random_quant_matrix<BlockQ4_K>(out, in, rng),
                                     std::nullopt);
    }
    bytes += out * in / QK8_0 * sizeof(BlockQ8_0);
    return LinearLayer::new_q8_0(bench_util::random_quant_matrix<BlockQ8_0>(out, in, rng),
                                 std::nullopt);
}

struct BenchModel {
    Kind kind;
    std::shared_ptr<const LlamaModel> model;
    size_t weight_bytes = 0;  // layers and head
};

// One model at a time (the Q8_0 one is about 1.3 GB).
BenchModel& bench_model(Kind kind) {
    static std::unique_ptr<BenchModel> cur;
    if (cur && cur->kind == kind) return *cur;
    cur.reset();
    auto bm = std::make_unique<BenchModel>();
    bm->kind = kind;
    std::mt19937 rng(1234);

    LlamaConfigFields f;
    f.hidden_size = kHidden;
    f.num_hidden_layers = kLayers;
    f.num_attention_heads = kHeads;
    f.num_key_value_heads = kKvHeads;
    f.intermediate_size = kFfn;
    f.vocab_size = kVocab;
    f.max_position_embeddings = 4096;
    f.bos_token_id = 0;
    f.eos_token_id = {0};
    auto config = std::make_shared<const LlamaConfig>(f);
    const ModelMetadata meta = config->metadata();

    auto rope = std::make_shared<const RoPE>(RoPE::new_rope(kHeadDim, 4096, nullptr, 500000.0f));
    std::vector<RopeDecoderLayer> layers;
    size_t& b = bm->weight_bytes;
    for (size_t l = 0; l < kLayers; ++l) {
        auto attn = DecoderAttention::from_layers(random_layer(kind, kHidden, kHidden, rng, b),
                                                  random_layer(kind, kKvDim, kHidden, rng, b),
                                                  random_layer(kind, kKvDim, kHidden, rng, b),
                                                  random_layer(kind, kHidden, kHidden, rng, b),
                                                  {kHidden, kHeads, kKvHeads});
        SwiGluFeedForward ffn{random_layer(kind, kFfn, kHidden, rng, b),
                              random_layer(kind, kFfn, kHidden, rng, b),
                              random_layer(kind, kHidden, kFfn, rng, b), Activation::Silu};
        layers.push_back(RopeDecoderLayer{std::move(attn.value()), std::move(ffn), rope,
                                          RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f),
                                          RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f)});
    }
    auto table = std::make_shared<const QuantizedMatrix<BlockQ8_0>>(
        bench_util::random_quant_matrix<BlockQ8_0>(kVocab, kHidden, rng));
    b += kVocab * kHidden / QK8_0 * sizeof(BlockQ8_0);
    EmbeddingConfig ec;
    ec.word_embedding = "model.embed_tokens.weight";
    ec.hidden_size = kHidden;
    LoadedLMHead head;
    head.cpu_weights = LinearLayer(LinearWeights(table));  // tied: the same blocks
    head.vocab_size = kVocab;
    head.hidden_size = kHidden;
    DecoderPipeline p{
        ExecutionPlan{},
        kLayers,
        kHidden,
        kVocab,
        std::nullopt,
        nullptr,
        std::move(head),
        nullptr,
        LlamaCpuDecoder::from_layers(meta, std::move(layers),
                                     RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f)),
        LoadedEmbeddings::from_cpu(
            CpuEmbeddings::from_tables(table, std::nullopt, std::nullopt).value(), ec)};
    LlamaStyleParts parts{std::move(p),
                          tokenizer::Tokenizer::from_json_string(bench_util::kOneWordTokenizer).value(),
                          std::nullopt,
                          config,
                          LlamaTokenIds{{0}, 0, std::nullopt},
                          nullptr};
    bm->model = std::make_shared<const LlamaModel>(std::move(parts));
    cur = std::move(bm);
    return *cur;
}

void report(benchmark::State& state, const BenchModel& bm, double tokens_per_pass, double bw) {
    const double passes = static_cast<double>(state.iterations());
    state.SetLabel(kKindNames[bm.kind]);
    state.counters["tok_per_s"] =
        benchmark::Counter(passes * tokens_per_pass, benchmark::Counter::kIsRate);
    state.counters["bw_ratio"] = benchmark::Counter(
        passes * static_cast<double>(bm.weight_bytes) / bw, benchmark::Counter::kIsRate);
    state.counters["weight_MB"] = static_cast<double>(bm.weight_bytes) / 1e6;
    state.counters["read_GBps"] = bw / 1e9;
}

void BM_Prefill128(benchmark::State& state) {
    BenchModel& bm = bench_model(static_cast<Kind>(state.range(0)));
    const size_t threads = static_cast<size_t>(state.range(1));
    const double bw = bench_util::read_bandwidth(threads);
    auto cache = bm.model->new_cache(1, kPrompt + 1).value();
    const Array<uint32_t> ids = bench_util::random_token_ids(kPrompt, kVocab);
    pool::with_threads(threads, [&] {
        for (auto _ : state) bench_util::llama_pass(*bm.model, ids, 0, *cache);
    });
    report(state, bm, kPrompt, bw);
}

void BM_Decode(benchmark::State& state) {
    BenchModel& bm = bench_model(static_cast<Kind>(state.range(0)));
    const size_t threads = static_cast<size_t>(state.range(1));
    const double bw = bench_util::read_bandwidth(threads);
    auto cache = bm.model->new_cache(1, kPrompt + 1).value();
    const Array<uint32_t> one = bench_util::random_token_ids(1, kVocab);
    pool::with_threads(threads, [&] {
        bench_util::llama_pass(*bm.model, one, kPrompt, *cache);  // warm-up
        for (auto _ : state) bench_util::llama_pass(*bm.model, one, kPrompt, *cache);
    });
    report(state, bm, 1, bw);
}

}  // namespace

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int64_t all = static_cast<int64_t>(std::max<size_t>(pool::physical_cores(), 1));
    auto* d = benchmark::RegisterBenchmark("Decode", BM_Decode);
    auto* p = benchmark::RegisterBenchmark("Prefill128", BM_Prefill128);
    for (int64_t kind : {kQ4_K, kQ8_0})
        for (int64_t t : {all, int64_t{2}}) {
            d->Args({kind, t});
            p->Args({kind, t});
        }
    d->ArgNames({"kind", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
    p->ArgNames({"kind", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_llama_model

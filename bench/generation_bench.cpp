// What the generation engine costs per token on top of the model's own
// decode step, at Llama-3.2-1B shape (16 layers, hidden 2048, 32 query
// heads, 8 key/value heads of 64, SwiGLU 8192, Q4_K layer weights; a Q8_0
// embedding table, tied as the head, over the vocabulary of the Qwen3
// tokenizer of tests/data, which decodes the text).
//
// GenerateVsBare, per iteration: the bare run (prefill of 16 tokens, then 32
// decode steps through the CPU backend, nothing else) and the same run
// through DecoderGenerator (thread, sampling, penalties off, incremental
// detokenization, channel). Counters:
//   bare_ms_per_tok / gen_ms_per_tok   the two per-token times,
//   overhead_pct                       gen / bare - 1 in percent,
//   first_tok_minus_prefill_ms         arrival of the first generated item
//                                      minus the bare prefill time.
// LoopOnly: the generator over a model whose steps cost nothing (the same
// vocabulary and tokenizer, logits precomputed): the engine's own cost per
// token, and that cost as a share of the bare decode step measured above
// (share_of_step_pct; run GenerateVsBare first, as the default order does),
// and first_tok_us, the time from the call to the first generated item when
// prefill costs nothing (thread start, setup, prompt echo, first choice).
//
// The timed model is a LlamaModel built in memory from random blocks (norms
// are ones); the loop-only double stands in where the model must cost nothing.
#include "bench_main.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/cpu/decoder/rope_decoder_layer.h"
#include "engine/cpu/normalization/rms_norm.h"
#include "engine/generation/cpu_decoder_backend.h"
#include "engine/generation/decoder_generator.h"
#include "engine/model_interfaces/decoder_language_model.h"
#include "models/llama/cpu_decoder.h"
#include "models/llama/model.h"
#include "random_quant.h"

namespace bench_generation {

using namespace vemrix;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLayers = 16, kHidden = 2048, kHeads = 32, kKvHeads = 8, kHeadDim = 64,
                 kFfn = 8192, kKvDim = kKvHeads * kHeadDim;
constexpr size_t kContext = 4096;
constexpr size_t kPromptLen = 16, kNewTokens = 32;

const tokenizer::Tokenizer& bench_tokenizer() {
    static const tokenizer::Tokenizer tok = [] {
        // The source tree: VEMRIX_TEST_DATA_DIR, else found from this file
        // or from the executable (build/bench/..).
        std::vector<fs::path> data_dirs;
        if (const char* d = std::getenv("VEMRIX_TEST_DATA_DIR"); d != nullptr && *d != 0)
            data_dirs.emplace_back(d);
        data_dirs.push_back(fs::path(__FILE__).parent_path().parent_path() / "tests" / "data");
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (!ec)
            data_dirs.push_back(exe.parent_path().parent_path().parent_path() / "tests" / "data");
        for (const auto& d : data_dirs) {
            auto t = tokenizer::Tokenizer::from_file(
                (d / "tokenizer" / "golden" / "tokenizers" / "qwen3" / "tokenizer.json").string());
            if (t.ok()) return std::move(t).value();
        }
        std::fprintf(stderr, "qwen3 tokenizer.json not found; set VEMRIX_TEST_DATA_DIR\n");
        std::abort();
    }();
    return tok;
}

LinearLayer gen_bench_q4k(size_t out, size_t in, std::mt19937& rng) {
    return LinearLayer::new_q4_k(bench_util::random_quant_matrix<BlockQ4_K>(out, in, rng),
                                 std::nullopt);
}

// The Llama model at 1B shape over the tokenizer's vocabulary: Q4_K layers,
// a Q8_0 embedding table that is also the head. Its only end id is 0.
std::shared_ptr<const LlamaModel> bench_llama() {
    static std::shared_ptr<const LlamaModel> model = [] {
        std::mt19937 rng(1234);
        const size_t vocab = bench_tokenizer().vocab_size();
        LlamaConfigFields f;
        f.hidden_size = kHidden;
        f.num_hidden_layers = kLayers;
        f.num_attention_heads = kHeads;
        f.num_key_value_heads = kKvHeads;
        f.intermediate_size = kFfn;
        f.vocab_size = vocab;
        f.max_position_embeddings = kContext;
        f.bos_token_id = 0;
        f.eos_token_id = {0};
        auto config = std::make_shared<const LlamaConfig>(f);
        auto rope =
            std::make_shared<const RoPE>(RoPE::new_rope(kHeadDim, kContext, nullptr, 500000.0f));
        std::vector<RopeDecoderLayer> layers;
        for (size_t l = 0; l < kLayers; ++l) {
            auto attn = DecoderAttention::from_layers(
                gen_bench_q4k(kHidden, kHidden, rng), gen_bench_q4k(kKvDim, kHidden, rng),
                gen_bench_q4k(kKvDim, kHidden, rng), gen_bench_q4k(kHidden, kHidden, rng),
                {kHidden, kHeads, kKvHeads});
            SwiGluFeedForward ffn{gen_bench_q4k(kFfn, kHidden, rng),
                                  gen_bench_q4k(kFfn, kHidden, rng),
                                  gen_bench_q4k(kHidden, kFfn, rng), Activation::Silu};
            layers.push_back(
                RopeDecoderLayer{std::move(attn.value()), std::move(ffn), rope,
                                 RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f),
                                 RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f)});
        }
        auto table = std::make_shared<const QuantizedMatrix<BlockQ8_0>>(
            bench_util::random_quant_matrix<BlockQ8_0>(vocab, kHidden, rng));
        EmbeddingConfig ec;
        ec.word_embedding = "model.embed_tokens.weight";
        ec.hidden_size = kHidden;
        LoadedLMHead head;
        head.cpu_weights = LinearLayer(LinearWeights(table));
        head.vocab_size = vocab;
        head.hidden_size = kHidden;
        DecoderPipeline p{
            ExecutionPlan{},
            kLayers,
            kHidden,
            vocab,
            std::nullopt,
            nullptr,
            std::move(head),
            nullptr,
            LlamaCpuDecoder::from_layers(config->metadata(), std::move(layers),
                                         RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f)),
            LoadedEmbeddings::from_cpu(
                CpuEmbeddings::from_tables(table, std::nullopt, std::nullopt).value(), ec)};
        LlamaStyleParts parts{std::move(p),
                              bench_tokenizer(),
                              std::nullopt,
                              config,
                              LlamaTokenIds{{0}, 0, std::nullopt},
                              nullptr};
        return std::make_shared<const LlamaModel>(std::move(parts));
    }();
    return model;
}

// A decoder model whose steps cost nothing: the tokenizer's vocabulary,
// logits copied from a few precomputed rows.
class GenBenchFreeModel final : public DecoderLanguageModel,
                                public CpuDecoderOps,
                                public CpuDecoder {
  public:
    GenBenchFreeModel() : vocab_(bench_tokenizer().vocab_size()) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-4.0f, 4.0f);
        canned_ = ArrayF32::uninit({8, vocab_});
        canned_.for_each([&](float& x) { x = u(rng); });
    }

    // ---- LanguageModel
    Device device() const override { return Device::Cpu; }
    std::shared_ptr<WgpuContext> context() const override { return nullptr; }
    size_t vocab_size() const override { return vocab_; }
    size_t hidden_size() const override { return 1; }
    size_t num_layers() const override { return 1; }
    size_t num_heads() const override { return 1; }
    size_t max_position_embeddings() const override { return kContext; }
    const tokenizer::Tokenizer& tokenizer() const override { return bench_tokenizer(); }
    std::optional<uint32_t> eos_token_id() const override { return std::nullopt; }
    std::optional<uint32_t> bos_token_id() const override { return std::nullopt; }
    std::optional<uint32_t> pad_token_id() const override { return std::nullopt; }
    Result<std::unique_ptr<KVCache>> new_cache(size_t batch, size_t max_len) const override {
        return CpuKVCache::new_boxed(1, batch, max_len, 1);
    }
    std::unordered_set<uint32_t> stop_token_ids() const override { return {}; }

    // ---- DecoderLanguageModel
    const CpuDecoderOps* cpu_ops() const override { return this; }
    const GpuDecoderOps* gpu_ops() const override { return nullptr; }
    GenerationLoop loop_kind() const override { return GenerationLoop::Pipelined; }
    GenerationConfig default_generation_config() const override { return {}; }

    // ---- CpuDecoderOps
    const CpuDecoder& cpu_decoder() const override { return *this; }
    Result<ArrayF32> embed_tokens(const Array<uint32_t>& ids, size_t) const override {
        return ArrayF32::zeros({1, ids.dim(1), 1});
    }
    Result<ArrayF32> project_to_logits(const ArrayF32& hidden) const override {
        const size_t s = hidden.dim(1);
        ArrayF32 out = ArrayF32::uninit({1, s, vocab_});
        for (size_t i = 0; i < s; ++i)
            std::memcpy(&out(0, i, 0), &canned_(step_++ % 8, 0), vocab_ * sizeof(float));
        return out;
    }
    Result<ArrayF32> causal_mask(size_t seq_len, size_t past_len) const override {
        return ArrayF32::full({seq_len, past_len + seq_len}, 1.0f);
    }

    // ---- CpuDecoder
    Result<ArrayF32> forward_layers(const ArrayF32& hidden, const ArrayF32&, size_t, KVCache* cache,
                                    size_t, size_t) const override {
        if (cache) VEMRIX_TRY_STATUS(cache->increment_len(hidden.dim(1)));
        return hidden;
    }
    ArrayF32 final_norm(const ArrayF32& hidden) const override { return hidden; }
    size_t num_kv_heads() const override { return 1; }
    size_t head_dim() const override { return 1; }

  private:
    size_t vocab_;
    ArrayF32 canned_;
    mutable std::atomic<size_t> step_{0};
};

std::vector<uint32_t> bench_prompt() {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < kPromptLen; ++i) ids.push_back(static_cast<uint32_t>(1000 + 37 * i));
    return ids;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double g_bare_step_s = 0.0;  // the bare decode step of the last GenerateVsBare run

void BM_GenerateVsBare(benchmark::State& state) {
    auto model = bench_llama();
    auto gen = DecoderGenerator::create(model).value();
    const auto prompt_ids = bench_prompt();
    const auto prompt = Array<uint32_t>::from_vector({1, kPromptLen}, prompt_ids);
    GenerationConfig config;
    config.max_new_tokens = kNewTokens;
    double bare_prefill = 0, bare_steps = 0, gen_steps = 0, first_extra = 0;
    for (auto _ : state) {
        // Bare: the backend alone.
        auto cache = model->new_cache(1, kPromptLen + kNewTokens).value();
        auto t0 = Clock::now();
        auto logits = CpuDecoderBackend::prefill(*model, prompt, *cache).value();
        const double prefill = seconds_since(t0);
        auto token = Array<uint32_t>::zeros({1, 1});
        t0 = Clock::now();
        for (size_t i = 0; i < kNewTokens; ++i) {
            token(0, 0) = static_cast<uint32_t>(std::max_element(logits.begin(), logits.end()) -
                                                logits.begin());
            logits =
                CpuDecoderBackend::decode_one(*model, token, kPromptLen + i + 1, *cache).value();
        }
        bare_steps += seconds_since(t0) / kNewTokens;
        bare_prefill += prefill;

        // Through the generator.
        t0 = Clock::now();
        auto rx = gen.generate_stream_ids(prompt_ids, config).value();
        std::optional<Clock::time_point> first, last;
        size_t generated = 0;
        while (auto item = rx.recv()) {
            if (!item->ok()) std::abort();
            if ((*item)->kind != TokenKind::Generated) continue;
            last = Clock::now();
            if (!first) first = last;
            ++generated;
        }
        if (!first || generated < 2) std::abort();
        first_extra += std::chrono::duration<double>(*first - t0).count() - prefill;
        gen_steps += std::chrono::duration<double>(*last - *first).count() /
                     static_cast<double>(generated - 1);
    }
    const double n = static_cast<double>(state.iterations());
    g_bare_step_s = bare_steps / n;
    state.counters["bare_ms_per_tok"] = 1e3 * bare_steps / n;
    state.counters["gen_ms_per_tok"] = 1e3 * gen_steps / n;
    state.counters["overhead_pct"] = 100.0 * (gen_steps / bare_steps - 1.0);
    state.counters["bare_prefill_ms"] = 1e3 * bare_prefill / n;
    state.counters["first_tok_minus_prefill_ms"] = 1e3 * first_extra / n;
}

void BM_LoopOnly(benchmark::State& state) {
    auto model = std::make_shared<const GenBenchFreeModel>();
    auto gen = DecoderGenerator::create(model).value();
    const auto prompt_ids = bench_prompt();
    GenerationConfig config;
    config.max_new_tokens = 256;
    double per_token = 0, first_token = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto rx = gen.generate_stream_ids(prompt_ids, config).value();
        std::optional<Clock::time_point> first, last;
        size_t generated = 0;
        while (auto item = rx.recv()) {
            if (!item->ok()) std::abort();
            if ((*item)->kind != TokenKind::Generated) continue;
            last = Clock::now();
            if (!first) first = last;
            ++generated;
        }
        if (!first || generated < 2) std::abort();
        per_token += std::chrono::duration<double>(*last - *first).count() /
                     static_cast<double>(generated - 1);
        first_token += std::chrono::duration<double>(*first - start).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["loop_us_per_tok"] = 1e6 * per_token / n;
    state.counters["first_tok_us"] = 1e6 * first_token / n;
    if (g_bare_step_s > 0)
        state.counters["share_of_step_pct"] = 100.0 * (per_token / n) / g_bare_step_s;
}

}  // namespace

BENCHMARK(BM_GenerateVsBare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoopOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();

}  // namespace bench_generation

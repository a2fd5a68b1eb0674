// Sentences per second of the whole sentence-encoder road at the
// all-MiniLM-L6-v2 shape (vocabulary 30522, hidden 384, 6 layers, 12 heads,
// intermediate 1536, random weights, the bert-base-uncased tokenizer):
// tokenization, embeddings, layers, mean pooling and L2 normalisation, for a
// batch of 32 texts of 128 tokens and for one text of 16 tokens, with all
// pool threads and with 2. The f32 GEMM on the encoder's largest product
// shape runs as the peer: read each run's GFLOPS against it. The PyTorch
// baseline of the same road is bench/encoder_torch_compare.py, which runs
// this program too and prints the ratios.
#include <benchmark/benchmark.h>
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
#include "models/sentence_encoder/sentence_encoder.h"

namespace vemrix {
namespace {

constexpr size_t kVocab = 30522, kHidden = 384, kLayers = 6, kHeads = 12, kInter = 1536,
                 kPositions = 512;

// A safetensors file of f32 tensors with the given names and shapes, random values.
void write_random_safetensors(const std::filesystem::path& path,
                              const std::vector<std::pair<std::string, std::vector<size_t>>>& t) {
    std::string header = "{";
    size_t offset = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        size_t n = 1;
        for (size_t d : t[i].second) n *= d;
        header += fmt::format(
            "{}\"{}\":{{\"dtype\":\"F32\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", i ? "," : "",
            t[i].first, fmt::join(t[i].second, ","), offset, offset + 4 * n);
        offset += 4 * n;
    }
    header += "}";
    while (header.size() % 8 != 0) header += ' ';
    std::ofstream out(path, std::ios::binary);
    const uint64_t len = header.size();
    out.write(reinterpret_cast<const char*>(&len), 8);
    out.write(header.data(), std::streamsize(header.size()));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (const auto& [name, shape] : t) {
        size_t n = 1;
        for (size_t d : shape) n *= d;
        const bool norm_weight = name.find("LayerNorm.weight") != std::string::npos;
        std::vector<float> v(n);
        for (float& x : v) x = norm_weight ? 1.0f : u(rng);
        out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(4 * n));
    }
}

const SentenceEncoder& minilm_model() {
    static const std::unique_ptr<SentenceEncoder> model = [] {
        const auto dir = std::filesystem::temp_directory_path() / "vemrix_bench_minilm";
        std::filesystem::create_directories(dir);
        std::vector<std::pair<std::string, std::vector<size_t>>> t = {
            {"embeddings.word_embeddings.weight", {kVocab, kHidden}},
            {"embeddings.position_embeddings.weight", {kPositions, kHidden}},
            {"embeddings.token_type_embeddings.weight", {2, kHidden}},
            {"embeddings.LayerNorm.weight", {kHidden}},
            {"embeddings.LayerNorm.bias", {kHidden}}};
        for (size_t l = 0; l < kLayers; ++l) {
            const std::string p = "encoder.layer." + std::to_string(l) + ".";
            for (const char* n : {"attention.self.query", "attention.self.key",
                                  "attention.self.value", "attention.output.dense"}) {
                t.push_back({p + n + ".weight", {kHidden, kHidden}});
                t.push_back({p + n + ".bias", {kHidden}});
            }
            t.push_back({p + "attention.output.LayerNorm.weight", {kHidden}});
            t.push_back({p + "attention.output.LayerNorm.bias", {kHidden}});
            t.push_back({p + "intermediate.dense.weight", {kInter, kHidden}});
            t.push_back({p + "intermediate.dense.bias", {kInter}});
            t.push_back({p + "output.dense.weight", {kHidden, kInter}});
            t.push_back({p + "output.dense.bias", {kHidden}});
            t.push_back({p + "output.LayerNorm.weight", {kHidden}});
            t.push_back({p + "output.LayerNorm.bias", {kHidden}});
        }
        write_random_safetensors(dir / "model.safetensors", t);
        std::ofstream(dir / "config.json")
            << R"({"architectures": ["BertModel"], "hidden_act": "gelu", "hidden_size": 384,
                  "intermediate_size": 1536, "layer_norm_eps": 1e-12,
                  "max_position_embeddings": 512, "model_type": "bert",
                  "num_attention_heads": 12, "num_hidden_layers": 6, "type_vocab_size": 2,
                  "vocab_size": 30522})";
        std::filesystem::copy_file(std::filesystem::path(VEMRIX_BENCH_DATA_DIR) /
                                       "tokenizer/golden/tokenizers/bert-base-uncased/"
                                       "tokenizer.json",
                                   dir / "tokenizer.json",
                                   std::filesystem::copy_options::overwrite_existing);
        auto m = SentenceEncoder::load(dir, Device::Cpu, nullptr, std::nullopt, std::nullopt);
        if (!m.ok()) {
            std::fprintf(stderr, "%s\n", m.error().to_string().c_str());
            std::abort();
        }
        return std::move(m).value();
    }();
    return *model;
}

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
    const SentenceEncoder& model = minilm_model();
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
}  // namespace vemrix

BENCHMARK_MAIN();

// What a call through the C boundary (guard, argument checks, exported entry)
// costs over the same operation called directly, side by side in one run.
#include "bench_main.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "api/embedder/vector_similarity.h"
#include "api/embedder/embedder_builder.h"
#include "minilm_fixture.h"
#include "vemrix.h"

namespace bench_capi {

namespace {

std::vector<float> capi_bench_vector(size_t n, float seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = seed + 0.001f * static_cast<float>(i % 97);
    return v;
}

void BM_CosineDirect(benchmark::State& state) {
    const auto a = capi_bench_vector(static_cast<size_t>(state.range(0)), 0.5f);
    const auto b = capi_bench_vector(static_cast<size_t>(state.range(0)), -0.25f);
    for (auto _ : state) benchmark::DoNotOptimize(vemrix::cosine_similarity(a, b));
}

void BM_CosineThroughC(benchmark::State& state) {
    const auto a = capi_bench_vector(static_cast<size_t>(state.range(0)), 0.5f);
    const auto b = capi_bench_vector(static_cast<size_t>(state.range(0)), -0.25f);
    for (auto _ : state) benchmark::DoNotOptimize(vemrix_cosine_similarity(a.data(), b.data(), a.size()));
}

BENCHMARK(BM_CosineDirect)->Arg(384)->Arg(768);
BENCHMARK(BM_CosineThroughC)->Arg(384)->Arg(768);

// One short text through an embedder: the Task API's Embedder::encode
// against vemrix_embedder_encode (and the free of its record) on a handle
// loaded from the same directory. Argument 0: a MiniLM-shaped model (384
// wide, 6 layers); 1: the tests' tiny MiniLM checkpoint (32 wide), where the
// boundary's fixed cost weighs most.
constexpr const char* kCapiBenchFolder = "vemrix_bench_capi_minilm";
constexpr const char* kCapiBenchText = "a short sentence to embed";

std::string capi_bench_model_dir(int64_t which) {
    if (which == 0) return vemrix::minilm_bench::write_minilm_dir(kCapiBenchFolder).string();
    return std::string(VEMRIX_BENCH_DATA_DIR) + "/encoders/minilm";
}

const vemrix::Embedder& capi_bench_embedder(int64_t which) {
    static std::map<int64_t, vemrix::Embedder> loaded;
    auto it = loaded.find(which);
    if (it != loaded.end()) return it->second;
    vemrix::EmbedderBuilder b;
    b.model_path = capi_bench_model_dir(which);
    b.quiet = true;
    auto e = std::move(b).build();
    if (!e.ok()) {
        std::fprintf(stderr, "%s\n", e.error().to_string().c_str());
        std::abort();
    }
    return loaded.emplace(which, std::move(e).value()).first->second;
}

VemrixEmbedder* capi_bench_handle(int64_t which) {
    static std::map<int64_t, VemrixEmbedder*> loaded;
    auto it = loaded.find(which);
    if (it != loaded.end()) return it->second;
    const std::string dir = capi_bench_model_dir(which);
    VemrixEmbedderConfig cfg = vemrix_embedder_config_default();
    cfg.model_path = dir.c_str();
    cfg.quiet = 1;
    VemrixEmbedder* h = nullptr;
    if (vemrix_embedder_new(&cfg, &h) != VEMRIX_OK) {
        std::fprintf(stderr, "%s\n", vemrix_last_error_message());
        std::abort();
    }
    return loaded.emplace(which, h).first->second;
}

void BM_EmbedderEncodeDirect(benchmark::State& state) {
    const vemrix::Embedder& e = capi_bench_embedder(state.range(0));
    const std::string text = kCapiBenchText;
    for (auto _ : state) {
        auto v = e.encode(text);
        benchmark::DoNotOptimize(v);
    }
}

void BM_EmbedderEncodeThroughC(benchmark::State& state) {
    VemrixEmbedder* h = capi_bench_handle(state.range(0));
    for (auto _ : state) {
        VemrixFloatArray v{nullptr, 0};
        benchmark::DoNotOptimize(vemrix_embedder_encode(h, kCapiBenchText, &v));
        vemrix_float_array_free(v);
    }
}

// The boundary's fixed cost alone (guard, runtime entry, handle) on the
// cheapest call of the family.
void BM_EmbedderDimDirect(benchmark::State& state) {
    const vemrix::Embedder& e = capi_bench_embedder(1);
    for (auto _ : state) benchmark::DoNotOptimize(e.dimension());
}

void BM_EmbedderDimThroughC(benchmark::State& state) {
    VemrixEmbedder* h = capi_bench_handle(1);
    for (auto _ : state) benchmark::DoNotOptimize(vemrix_embedder_dim(h));
}

BENCHMARK(BM_EmbedderDimDirect);
BENCHMARK(BM_EmbedderDimThroughC);

// Compare with --benchmark_enable_random_interleaving=true, so that both see
// the same machine load.
BENCHMARK(BM_EmbedderEncodeDirect)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EmbedderEncodeThroughC)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

}  // namespace bench_capi

// One decode step of a Llama-3.2-1B-shaped decoder layer stack (16 layers,
// hidden 2048, 32 query heads, 8 key/value heads of 64, SwiGLU 8192) with
// Q4_K and Q8_0 weights, at cache contexts 0, 512 and 2048, with all
// physical cores and with 2 threads.
//
// `tok_per_s` is decode steps per second. `bw_ratio` is the weight bytes one
// step streams times the step rate, divided by the read bandwidth measured
// here with the same thread count (a streaming sum over a buffer far larger
// than the last cache level): 1.0 is the bound of a step that only reads its
// weights once from memory. `kv_bytes` is the key/value cache read on top of
// the weights at that context (not part of the bound).
//
// Weights are random blocks with sane scales (the products' cost does not
// depend on the values); norms are ones.
#include "bench_main.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/cpu/decoder/rope_decoder_layer.h"
#include "random_quant.h"
#include "read_bandwidth.h"

namespace bench_decoder {

using namespace vemrix;

namespace {

constexpr size_t kLayers = 16, kHidden = 2048, kHeads = 32, kKvHeads = 8, kHeadDim = 64,
                 kFfn = 8192;
constexpr size_t kKvDim = kKvHeads * kHeadDim;
constexpr size_t kMaxContext = 2048;

size_t all_threads() { return std::max<size_t>(pool::physical_cores(), 1); }

// ---- read bandwidth --------------------------------------------------------
using namespace bench_util;

// ---- the layer stack -------------------------------------------------------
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

struct Stack {
    Kind kind;
    std::vector<RopeDecoderLayer> layers;
    std::unique_ptr<CpuKVCache> cache;
    ArrayF32 input;
    size_t weight_bytes = 0;
};

// Holds one stack at a time (the Q8_0 one is about 1 GB).
Stack& stack(Kind kind) {
    static std::unique_ptr<Stack> cur;
    if (cur && cur->kind == kind) return *cur;
    cur.reset();
    auto s = std::make_unique<Stack>();
    s->kind = kind;
    std::mt19937 rng(1234);
    auto rope = std::make_shared<const RoPE>(
        RoPE::new_rope(kHeadDim, kMaxContext + 16, nullptr, 500000.0f));
    for (size_t l = 0; l < kLayers; ++l) {
        size_t& b = s->weight_bytes;
        auto attn = DecoderAttention::from_layers(random_layer(kind, kHidden, kHidden, rng, b),
                                                  random_layer(kind, kKvDim, kHidden, rng, b),
                                                  random_layer(kind, kKvDim, kHidden, rng, b),
                                                  random_layer(kind, kHidden, kHidden, rng, b),
                                                  {kHidden, kHeads, kKvHeads});
        SwiGluFeedForward ffn{random_layer(kind, kFfn, kHidden, rng, b),
                              random_layer(kind, kFfn, kHidden, rng, b),
                              random_layer(kind, kHidden, kFfn, rng, b), Activation::Silu};
        s->layers.push_back(RopeDecoderLayer{std::move(attn.value()), std::move(ffn), rope,
                                             RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f),
                                             RMSNorm(ArrayF32::full(Shape{kHidden}, 1.0f), 1e-5f)});
    }
    s->cache = std::make_unique<CpuKVCache>(kLayers, 1, kMaxContext + 1, kKvDim);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& [k, v] : s->cache->layers()) {
        k.for_each([&](float& x) { x = u(rng); });
        v.for_each([&](float& x) { x = u(rng); });
    }
    s->input = ArrayF32::uninit(Shape{1, 1, kHidden});
    s->input.for_each([&](float& x) { x = u(rng); });
    cur = std::move(s);
    return *cur;
}

// One decode step: every layer writes its row at `context` and attends over
// context + 1 positions; the length then moves once.
void decode_step(Stack& s, size_t context) {
    if (!s.cache->set_seq_length(context).ok()) std::abort();
    ArrayF32 h = s.input;
    for (size_t l = 0; l < kLayers; ++l) {
        auto views = s.cache->layer_views_extended(l, 1);
        if (!views.ok()) std::abort();
        auto r = s.layers[l].forward(h, nullptr, context, views->first, views->second);
        if (!r.ok()) std::abort();
        h = std::move(r.value());
    }
    if (!s.cache->increment_len(1).ok()) std::abort();
    benchmark::DoNotOptimize(h.data());
}

void BM_DecodeStep(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const size_t context = static_cast<size_t>(state.range(1));
    const size_t threads = static_cast<size_t>(state.range(2));
    Stack& s = stack(kind);
    const double bw = read_bandwidth(threads);
    pool::with_threads(threads, [&] {
        decode_step(s, context);  // warm-up
        for (auto _ : state) decode_step(s, context);
    });
    state.SetLabel(kKindNames[kind]);
    const double steps = static_cast<double>(state.iterations());
    state.counters["tok_per_s"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["bw_ratio"] =
        benchmark::Counter(steps * s.weight_bytes / bw, benchmark::Counter::kIsRate);
    state.counters["weight_MB"] = static_cast<double>(s.weight_bytes) / 1e6;
    state.counters["kv_MB"] =
        static_cast<double>(2 * kLayers * (context + 1) * kKvDim * sizeof(float)) / 1e6;
    state.counters["read_GBps"] = bw / 1e9;
}

// The seven weight products of every layer alone, on the same weights: the
// part of a step the linear-layer kernels take, without attention and norms.
void BM_ProductsOnly(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const size_t threads = static_cast<size_t>(state.range(1));
    Stack& s = stack(kind);
    const double bw = read_bandwidth(threads);
    const ArrayF32 x = s.input.reshape(Shape{1, kHidden}).value();
    const ArrayF32 xf = ArrayF32::full(Shape{1, kFfn}, 0.01f);
    auto run = [&] {
        for (const auto& l : s.layers) {
            const auto& a = l.self_attn;
            const auto& f = l.feed_forward;
            benchmark::DoNotOptimize(a.q_proj.matmul(x).data());
            benchmark::DoNotOptimize(a.k_proj.matmul(x).data());
            benchmark::DoNotOptimize(a.v_proj.matmul(x).data());
            benchmark::DoNotOptimize(a.o_proj.matmul(x).data());
            benchmark::DoNotOptimize(f.gate.matmul(x).data());
            benchmark::DoNotOptimize(f.up.matmul(x).data());
            benchmark::DoNotOptimize(f.down.matmul(xf).data());
        }
    };
    pool::with_threads(threads, [&] {
        run();
        for (auto _ : state) run();
    });
    state.SetLabel(kKindNames[kind]);
    const double steps = static_cast<double>(state.iterations());
    state.counters["tok_per_s"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["bw_ratio"] =
        benchmark::Counter(steps * s.weight_bytes / bw, benchmark::Counter::kIsRate);
}

}  // namespace

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::vector<int64_t> threads = {static_cast<int64_t>(all_threads()), 2};
    auto* b = benchmark::RegisterBenchmark("DecodeStep", BM_DecodeStep);
    auto* p = benchmark::RegisterBenchmark("ProductsOnly", BM_ProductsOnly);
    for (int64_t kind : {kQ4_K, kQ8_0}) {
        for (int64_t ctx : {0, 512, 2048})
            for (int64_t t : threads) b->Args({kind, ctx, t});
        for (int64_t t : threads) p->Args({kind, t});
    }
    b->ArgNames({"kind", "ctx", "threads"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
    p->ArgNames({"kind", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_decoder

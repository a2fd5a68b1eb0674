// Sentences per second of a MiniLM-L6-shaped CPU encoder (hidden 384, 6
// layers, 12 heads, intermediate 1536, random weights) on the allocation-free
// path, at batch 32 x 128 and 1 x 16 tokens, with all pool threads and with 2;
// the allocating forward as a peer; and the f32 GEMM FLOP rate of a
// [4096 x 384] x [384 x 1536] product in the same run. Each encoder run reports
// "GFLOPS" (model FLOPs per second), to be read against the GEMM's GFLOPS.
#include "bench_main.h"

#include <random>
#include <vector>

#include "engine/base/gemm.h"
#include "engine/base/pool.h"
#include "engine/cpu/encoder/transformer_encoder.h"

namespace vemrix::bench_encoder {
namespace {

// These sizes fix the whole model: 384 / 12 gives heads of 32, and 1536 is four times the hidden
// size. The FLOP formula and the GEMM shape below use the same constants, so a change here keeps
// them in step.
constexpr size_t kHidden = 384, kLayers = 6, kHeads = 12, kInter = 1536;

// One generator, seeded per call, fills the array, so the same shape and seed give the same values
// again. The array starts uninitialized because each element is then overwritten. The generator is
// shared by reference across the elements, so the fill has to stay sequential.
ArrayF32 random_array(const Shape& shape, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    ArrayF32 a = ArrayF32::uninit(shape);
    a.for_each([&](float& x) { x = u(rng); });
    return a;
}

// Takes two seeds, `seed` for the [out x in] weights and `seed + 1` for the bias of length out, so
// callers step by 2 between layers.
LinearLayer linear(size_t out, size_t in, uint32_t seed) {
    return LinearLayer::new_f32(random_array({out, in}, seed, 0.05f),
                                random_array({out}, seed + 1, 0.05f));
}

// The static is built on the first call and then shared by both encoder benchmarks, which
// therefore time the same weights. They call it before their timed loop, so construction does not
// count.
const CpuTransformerEncoder& minilm() {
    static const CpuTransformerEncoder enc = [] {
        EncoderMetadata md;
        md.hidden_size = kHidden;
        md.num_layers = kLayers;
        md.num_attention_heads = kHeads;
        md.intermediate_size = kInter;
        md.activation = Activation::Gelu;
        std::vector<EncoderLayer> layers;
        uint32_t seed = 1;
        // Each layer uses up 12 seeds, 8 for the four attention products and 4 for the two
        // feed-forward ones: layer 0 takes 1 to 12 and layer 1 starts at 13, so no two arrays
        // share a seed.
        for (size_t l = 0; l < kLayers; ++l) {
            auto attn = EncoderSelfAttention::create(
                kHidden, kHeads, linear(kHidden, kHidden, seed), linear(kHidden, kHidden, seed + 2),
                linear(kHidden, kHidden, seed + 4), linear(kHidden, kHidden, seed + 6));
            seed += 8;
            StandardFeedForward ff{linear(kInter, kHidden, seed), linear(kHidden, kInter, seed + 2),
                                   Activation::Gelu};
            seed += 4;
            // Returns a fresh norm per call, because each layer owns two of them.
            auto norm = [] {
                return Normalization(
                    LayerNorm(ArrayF32::full({kHidden}, 1.0f), ArrayF32::zeros({kHidden}), 1e-12f));
            };
            layers.push_back(
                EncoderLayer{std::move(attn), FeedForward(std::move(ff)), norm(), norm()});
        }
        return CpuTransformerEncoder(
            md, std::move(layers),
            LayerNorm(ArrayF32::full({kHidden}, 1.0f), ArrayF32::zeros({kHidden}), 1e-12f), nullptr,
            nullptr);
    }();
    return enc;
}

// Counts a multiply and an add as two FLOPs. The dense part is four hidden x hidden and two hidden
// x intermediate products per token; the attention part is two seq x seq x hidden products, where
// the head count cancels out. Norms, softmax and activation are left out. For seq 128 a layer has
// about 453M + 25M, so six layers give about 2.87 GFLOP; for seq 16 the total is about 0.34.
double flops_per_sentence(size_t seq) {
    const double s = double(seq), h = double(kHidden), i = double(kInter);
    const double dense = 2.0 * s * (4.0 * h * h + 2.0 * h * i);
    const double attn = 2.0 * 2.0 * s * s * h;
    return double(kLayers) * (dense + attn);
}

// Resolves 0 before the run, so the `threads` counter shows the real number and not the
// placeholder.
size_t threads_arg(int64_t t) { return t == 0 ? pool::num_threads() : size_t(t); }

void BM_EncoderNoalloc(benchmark::State& state) {
    const size_t batch = size_t(state.range(0)), seq = size_t(state.range(1));
    const size_t threads = threads_arg(state.range(2));
    const CpuTransformerEncoder& enc = minilm();
    // The forward benchmark uses the same seed and shape, so at equal arguments both paths see
    // identical input.
    const ArrayF32 x = random_array({batch, seq, kHidden}, 42, 1.0f);
    const ArrayF32 mask = ArrayF32::full({batch, seq}, 1.0f);
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            // The buffers are made inside the timed loop, so their creation is part of the
            // reported time. `buf` is declared before `y` and is thus destroyed after it.
            EncoderBuffers buf = enc.create_buffers(batch, seq);
            auto y = enc.forward_layers_noalloc(x, mask, buf);
            benchmark::DoNotOptimize(y.value().data());
        }
    });
    // This call wants the total over the run, hence the factor of iterations; the invariant-rate
    // counters below take the amount of one iteration and are scaled by the library.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
    state.counters["threads"] = double(threads);
    state.counters["sentences_per_s"] =
        benchmark::Counter(double(batch), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOPS"] = benchmark::Counter(double(batch) * flops_per_sentence(seq) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EncoderForward(benchmark::State& state) {
    const size_t batch = size_t(state.range(0)), seq = size_t(state.range(1));
    const size_t threads = threads_arg(state.range(2));
    const CpuTransformerEncoder& enc = minilm();
    const ArrayF32 x = random_array({batch, seq, kHidden}, 42, 1.0f);
    const ArrayF32 mask = ArrayF32::full({batch, seq}, 1.0f);
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            auto y = enc.forward(x, mask);
            benchmark::DoNotOptimize(y.value().data());
        }
    });
    state.counters["threads"] = double(threads);
    state.counters["sentences_per_s"] =
        benchmark::Counter(double(batch), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOPS"] = benchmark::Counter(double(batch) * flops_per_sentence(seq) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The dense routine on the encoder's largest product shape.
void BM_GemmF32(benchmark::State& state) {
    // 4096 rows are the 32 x 128 tokens of the large batch, so this matches the first feed-forward
    // product of that run.
    const size_t m = 4096, k = kHidden, n = kInter;
    const size_t threads = threads_arg(state.range(0));
    const ArrayF32 a = random_array({m, k}, 1, 1.0f), b = random_array({k, n}, 2, 1.0f);
    ArrayF32 c = ArrayF32::zeros({m, n});
    pool::with_threads(threads, [&] {
        for (auto _ : state) {
            // Row stride k or n with column stride 1 describes densely packed row-major matrices.
            // The strides must change along with the shapes.
            gemm_f32(MatRef{a.data(), m, k, ptrdiff_t(k), 1},
                     MatRef{b.data(), k, n, ptrdiff_t(n), 1}, c.data(), ptrdiff_t(n),
                     GemmThreads::Pool);
            benchmark::DoNotOptimize(c.data());
        }
    });
    state.counters["threads"] = double(threads);
    // 2 x 4096 x 384 x 1536 is about 4.83 GFLOP per iteration.
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * double(m) * double(k) * double(n) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// Args: batch, seq, threads (0 = all pool threads).
BENCHMARK(BM_EncoderNoalloc)
    ->Args({32, 128, 0})
    ->Args({32, 128, 2})
    ->Args({1, 16, 0})
    ->Args({1, 16, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncoderForward)
    ->Args({32, 128, 0})
    ->Args({1, 16, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The single argument is the thread count, with 0 again meaning the whole pool. Wall time matters
// here: the work is spread over pool threads, so the calling thread's CPU time would not reflect
// it.
BENCHMARK(BM_GemmF32)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vemrix::bench_encoder

BENCHMARK_MAIN();

// Causal attention of a prompt over the cache (Llama-3.2-1B heads: 32 query
// heads and 8 key/value heads of 64) at 128, 512 and 2048 new positions, 2
// threads: the row-by-row pass against the full-score version it replaced in
// the decoder (repeated key/value heads, [heads, S, T] scores through the
// dense routine, a causal mask, softmax, then the context product). `speedup`
// is the full-score time over the row-by-row time, measured in the same run;
// `GFLOPs` counts the causal scores' and context's multiplies and adds.
// `peak` multiplies the queries: at 256 the score rows span hundreds, as with
// random quantized weights, and many softmax weights are subnormal.
// BM_DecodeScores: the decode step's score product on the cache's key layout.
// BM_DecodeAttention: the decode step's whole attention (scores, softmax,
// context) over 16 layers' keys and values, as a share of the read bandwidth.
#include "bench_main.h"

#include "read_bandwidth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/attention/multi_head_attention.h"
#include "engine/cpu/attention/prompt_attention.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/matmul/work_split.h"
#include "engine/cpu/kernels/linear_algebra.h"
#include "engine/cpu/attention/masks.h"

namespace bench_prompt_attention {

using namespace vemrix;

namespace {

constexpr size_t kAttnHeads = 32, kAttnKvHeads = 8, kAttnDim = 64;

ArrayF32 attn_random(const Shape& shape, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ArrayF32 a = ArrayF32::uninit(shape);
    a.for_each([&](float& x) { x = u(rng); });
    return a;
}

// q [1, S, H*D], k and v [1, S, G*D] -> context [S, H*D] through full score arrays.
ArrayF32 full_score_attention(const ArrayF32& q, const ArrayF32& k, const ArrayF32& v, float scale) {
    const size_t s = q.dim(1), rep = kAttnHeads / kAttnKvHeads;
    auto heads = [&](const ArrayF32& x, size_t n) {
        return x.to_shape(Shape{1, s, n, kAttnDim}).value().permute({0, 2, 1, 3}).to_owned();
    };
    const ArrayF32 qh = heads(q, kAttnHeads);
    const ArrayF32 keys = repeat_kv_heads(heads(k, kAttnKvHeads), rep);
    const ArrayF32 values = repeat_kv_heads(heads(v, kAttnKvHeads), rep);
    ArrayF32 scores = batched_matmul_par(qh, keys.permute({0, 1, 3, 2}).to_owned());
    scores.for_each([&](float& x) { x *= scale; });
    apply_causal_mask(scores, 0);
    softmax_last_axis(scores);
    const ArrayF32 ctx = batched_matmul_par(scores, values);
    return ctx.permute({0, 2, 1, 3}).to_owned().to_shape(Shape{s, kAttnHeads * kAttnDim}).value();
}

void BM_PromptAttention(benchmark::State& state) {
    const size_t s = static_cast<size_t>(state.range(0)), threads = static_cast<size_t>(state.range(1));
    const float peak = static_cast<float>(state.range(2));
    ArrayF32 q = attn_random(Shape{1, s, kAttnHeads * kAttnDim}, 1);
    q.for_each([&](float& x) { x *= peak; });
    const ArrayF32 k = attn_random(Shape{1, s, kAttnKvHeads * kAttnDim}, 2);
    const ArrayF32 v = attn_random(Shape{1, s, kAttnKvHeads * kAttnDim}, 3);
    const float scale = 1.0f / std::sqrt(static_cast<float>(kAttnDim));
    const PromptAttentionHeads h{kAttnHeads, kAttnKvHeads, scale};
    double full_s = 0;
    pool::with_threads(threads, [&] {
        for (int rep = 0; rep < 3; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(full_score_attention(q, k, v, scale).data());
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            full_s = rep == 0 ? t : std::min(full_s, t);
        }
        for (auto _ : state) benchmark::DoNotOptimize(prompt_attention(q, k, v, nullptr, h).value().data());
    });
    state.SetLabel(prompt_attention_target());
    // Causal: the scores and the context of s(s+1)/2 query-key pairs per head.
    const double flops = 4.0 * kAttnHeads * kAttnDim * double(s) * double(s + 1) / 2;
    state.counters["GFLOPs"] =
        benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.counters["speedup"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * full_s, benchmark::Counter::kIsRate);
}

// Keys [1, kv_dim, stride] kept position-minor, as the CPU cache keeps them,
// seen as [1, key/value heads, D, t].
ArrayF32 minor_key_view(const ArrayF32& k, size_t t, size_t stride) {
    const auto s = static_cast<ptrdiff_t>(stride);
    const auto w = static_cast<ptrdiff_t>(kAttnKvHeads * kAttnDim);
    return k.strided_view(0, Shape{1, kAttnKvHeads, kAttnDim, t},
                          Strides{w * s, static_cast<ptrdiff_t>(kAttnDim) * s, s, 1});
}

// One decode step's scores (32 query heads over 8 key/value heads of 64) over
// the keys of 16 layers in turn, so that they come from memory as in a real
// step, with the keys kept position-minor as the CPU cache keeps them (read
// in place) against row-major keys (each [D, T] tile packed transposed
// first). `speedup` is the row-major time over the position-minor time.
void BM_DecodeScores(benchmark::State& state) {
    const size_t t = static_cast<size_t>(state.range(0)), threads = static_cast<size_t>(state.range(1));
    constexpr size_t kLayers = 16, w = kAttnKvHeads * kAttnDim, rep = kAttnHeads / kAttnKvHeads;
    const size_t stride = (t + 15) / 16 * 16;
    const ArrayF32 q = attn_random(Shape{1, kAttnHeads, 1, kAttnDim}, 4);
    std::vector<ArrayF32> row_major, minor;
    for (size_t l = 0; l < kLayers; ++l) {
        row_major.push_back(attn_random(Shape{1, t, w}, 10 + static_cast<uint32_t>(l)));
        minor.push_back(attn_random(Shape{1, w, stride}, 40 + static_cast<uint32_t>(l)));
    }
    auto keys_of_row_major = [&](const ArrayF32& k) {
        return k.strided_view(0, Shape{1, kAttnKvHeads, kAttnDim, t},
                              Strides{static_cast<ptrdiff_t>(t * w), kAttnDim, 1, static_cast<ptrdiff_t>(w)});
    };
    double packed_s = 0;
    pool::with_threads(threads, [&] {
        for (int r = 0; r < 5; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (const ArrayF32& k : row_major) benchmark::DoNotOptimize(matmul_4d_rows(q, keys_of_row_major(k), rep).data());
            const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            packed_s = r == 0 ? d : std::min(packed_s, d);
        }
        for (auto _ : state)
            for (const ArrayF32& k : minor) benchmark::DoNotOptimize(matmul_4d_rows(q, minor_key_view(k, t, stride), rep).data());
    });
    state.counters["speedup"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * packed_s, benchmark::Counter::kIsRate);
}

// One decode step's attention over the keys and values of 16 layers in turn
// (so that they come from memory), laid out as the CPU cache keeps them (keys
// position-minor, values row-major) and run as the decoder runs it: one unit
// per key/value head forming the scores of its query heads, their softmax and
// their context rows. "GBps" is the keys' and values' bytes over the median
// step, "bw_ratio" that rate over the read bandwidth measured with as many
// threads in the same run.
void BM_DecodeAttention(benchmark::State& state) {
    const size_t t = static_cast<size_t>(state.range(0)), threads = static_cast<size_t>(state.range(1));
    constexpr size_t kLayers = 16, w = kAttnKvHeads * kAttnDim, rep = kAttnHeads / kAttnKvHeads;
    const size_t stride = (t + 15) / 16 * 16;
    const ArrayF32 q = attn_random(Shape{1, kAttnHeads, 1, kAttnDim}, 5);
    std::vector<ArrayF32> keys, values;
    for (size_t l = 0; l < kLayers; ++l) {
        keys.push_back(attn_random(Shape{1, w, stride}, 60 + static_cast<uint32_t>(l)));
        values.push_back(attn_random(Shape{1, t, w}, 80 + static_cast<uint32_t>(l)));
    }
    const double bw = bench_util::read_bandwidth(threads);
    std::vector<double> step_s;
    pool::with_threads(threads, [&] {
        auto step = [&] {
            for (size_t l = 0; l < kLayers; ++l) {
                const ArrayF32 kt = minor_key_view(keys[l], t, stride);
                const ArrayF32 vt = values[l].strided_view(
                    0, Shape{1, kAttnKvHeads, t, kAttnDim},
                    Strides{static_cast<ptrdiff_t>(t * w), kAttnDim, static_cast<ptrdiff_t>(w), 1});
                matmul_split::for_each_row_unit(kAttnKvHeads, [&](size_t kv) {
                    const ArrayF32 qs = q.slice_axis(1, kv * rep, (kv + 1) * rep);
                    ArrayF32 scores = matmul_4d_rows_here(qs, kt.slice_axis(1, kv, kv + 1), rep);
                    softmax_last_axis(scores);
                    benchmark::DoNotOptimize(matmul_4d_rows_here(scores, vt.slice_axis(1, kv, kv + 1), rep).data());
                });
            }
        };
        step();
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            step();
            step_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    });
    std::sort(step_s.begin(), step_s.end());
    const double med = step_s[step_s.size() / 2];
    const double bytes = 2.0 * kLayers * static_cast<double>(t * w * sizeof(float));
    state.counters["GBps"] = bytes / med / 1e9;
    state.counters["bw_ratio"] = bytes / med / bw;
    state.counters["median_us"] = med * 1e6;
}

}  // namespace

BENCHMARK(BM_DecodeAttention)
    ->ArgNames({"context", "threads"})
    ->Args({512, 1})
    ->Args({512, 2})
    ->Args({2048, 2})
    ->Args({2048, 8})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeScores)
    ->ArgNames({"context", "threads"})
    ->Args({512, 8})
    ->Args({2048, 8})
    ->Args({512, 2})
    ->Args({2048, 2})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PromptAttention)
    ->ArgNames({"tokens", "threads", "peak"})
    ->Args({128, 2, 1})
    ->Args({512, 2, 1})
    ->Args({512, 2, 256})
    ->Args({2048, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();

}  // namespace bench_prompt_attention

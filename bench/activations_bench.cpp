// Activations, softmax and the decode-step row products against the plain
// single-threaded loops they replace, in one run.
//
// Compare a kernel with the plain loop of the same shape: e.g.
// BM_ActivationPlain/3/N against BM_Activation/3/N/threads, or
// BM_RowsPlain/.. against BM_Rows/../threads.
#include "bench_main.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/kernels/activations.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/kernels/linear_algebra.h"

namespace vemrix::bench_activations {
namespace {

// The generator is seeded with 7 on each call, so equal sizes and bounds give equal values. That
// is why a plain benchmark and its kernel work on the same input without sharing any state. Values
// lie in [lo, hi).
std::vector<float> random_values(size_t n, float lo, float hi) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// The plain scalar formulas with the C library's single-precision functions.
float plain_activation(int code, float x) {
    // BM_Activation casts the same benchmark argument to Activation, so these case numbers have to
    // agree with the numeric values of that enum. If they drift apart, the two benchmarks time
    // different functions under one number.
    switch (code) {
        case 0: return x * 0.5f * (std::erf(x * 0.70710677f) + 1.0f);
        case 1: {
            const float u = (x + (x * (x * x)) * 0.044715f) * 0.7978845608f;
            return x * 0.5f * (std::tanh(u) + 1.0f);
        }
        case 2: return x > 0.0f ? x : 0.0f;
        // Both cut-offs match what single precision would give or nearly give. At 20, exp(-20) is
        // about 2e-9 and vanishes when added to 1, so the quotient is x itself; at -20 the
        // quotient is only about -4e-8 and is taken as 0. The benchmark inputs lie within -6 to 6,
        // so they pay for both comparisons and the division.
        case 3: return x <= -20.0f ? 0.0f : x >= 20.0f ? x : x / (std::exp(-x) + 1.0f);
        default: return std::tanh(x);
    }
}

// ---- activations -----------------------------------------------------------

void BM_ActivationPlain(benchmark::State& state) {
    const int code = static_cast<int>(state.range(0));
    const auto src = random_values(static_cast<size_t>(state.range(1)), -6, 6);
    std::vector<float> v = src;
    for (auto _ : state) {
        for (auto& x : v) x = plain_activation(code, x);
        benchmark::ClobberMemory();
        state.PauseTiming();
        // The loop overwrites v, so each iteration needs the original values again. Without the
        // restore, case 2 would see no negative inputs after the first pass. The copy happens
        // while the timer is paused and does not count.
        v = src;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_Activation(benchmark::State& state) {
    const auto act = static_cast<Activation>(state.range(0));
    const auto src = random_values(static_cast<size_t>(state.range(1)), -6, 6);
    std::vector<float> v = src;
    // The whole benchmark loop runs inside with_threads, so setting the thread count falls outside
    // the timed iterations.
    pool::with_threads(static_cast<size_t>(state.range(2)), [&] {
        for (auto _ : state) {
            // The last argument is false for the one-thread run and true for 2 and 8 threads.
            apply_activation_slice(v, act, state.range(2) > 1);
            benchmark::ClobberMemory();
            state.PauseTiming();
            v = src;
            state.ResumeTiming();
        }
    });
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

void activation_args(benchmark::internal::Benchmark* b) {
    // 1 << 21 is 2,097,152 floats, or 8 MiB per pass. The size must equal the one in
    // activation_thread_args, or the runs have no counterpart to compare with.
    for (int code = 0; code <= 4; ++code) b->Args({code, 1 << 21});
}
void activation_thread_args(benchmark::internal::Benchmark* b) {
    for (int code = 0; code <= 4; ++code)
        for (int t : {1, 2, 8}) b->Args({code, 1 << 21, t});
}
BENCHMARK(BM_ActivationPlain)->Apply(activation_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Activation)->Apply(activation_thread_args)->Unit(benchmark::kMicrosecond);

// ---- softmax ---------------------------------------------------------------

void plain_softmax(float* p, size_t n) {
    // Starting from minus infinity lets any finite value replace it, so rows of only negative
    // numbers work too.
    float m = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < n; ++i)
        if (p[i] > m) m = p[i];
    float s = 0.0f;
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and that
    // element adds exactly 1 to the sum. For {1, 3}, m is 3, the stored values are 0.135 and 1,
    // and s is 1.135; scaling then gives 0.119 and 0.881.
    for (size_t i = 0; i < n; ++i) s += p[i] = std::exp(p[i] - m);
    // An empty row leaves s at 0 and skips the division.
    if (s > 0.0f) {
        const float r = 1.0f / s;
        for (size_t i = 0; i < n; ++i) p[i] *= r;
    }
}

// Rows of length range(1), range(0) of them (e.g. 32 heads × 1 query at
// decode, or 128256 logits once).
void BM_SoftmaxPlain(benchmark::State& state) {
    const size_t rows = static_cast<size_t>(state.range(0)), n = static_cast<size_t>(state.range(1));
    const auto src = random_values(rows * n, -10, 10);
    std::vector<float> v = src;
    for (auto _ : state) {
        for (size_t r = 0; r < rows; ++r) plain_softmax(v.data() + r * n, n);
        benchmark::ClobberMemory();
        state.PauseTiming();
        v = src;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows * n));
}

void BM_Softmax(benchmark::State& state) {
    const size_t rows = static_cast<size_t>(state.range(0)), n = static_cast<size_t>(state.range(1));
    const auto src = random_values(rows * n, -10, 10);
    // Each row becomes one slice along the last axis, so it is normalised separately, as
    // plain_softmax does row by row.
    ArrayF32 a = ArrayF32::from_vector({1, rows, 1, n}, src);
    for (auto _ : state) {
        softmax_last_axis(a);
        benchmark::ClobberMemory();
        state.PauseTiming();
        // Softmax works in place, so the raw values are put back untimed; otherwise later
        // iterations would take the softmax of an already normalised row.
        std::copy(src.begin(), src.end(), a.data());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows * n));
}
BENCHMARK(BM_SoftmaxPlain)->Args({32, 512})->Args({32, 2048})->Args({1, 128256})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Softmax)->Args({32, 512})->Args({32, 2048})->Args({1, 128256})->Unit(benchmark::kMicrosecond);

// ---- decode-step row products ---------------------------------------------
// H = 32 query heads, KVH = 8, D = 64, context T; caches [1, T, KVH·D].
// range(0): T; range(1): 0 scores (keys seen as [1, KVH, D, T]), 1 context
// (values seen as [1, KVH, T, D]); range(2): threads.

constexpr size_t kH = 32, kKVH = 8, kD = 64;

// x is the left operand and y a strided view made from cache. Returning the three together keeps
// cache alive for as long as y is in use.
struct RowsCase {
    ArrayF32 cache, x, y;
};

RowsCase make_rows_case(size_t T, bool context) {
    const size_t kv = kKVH * kD;
    RowsCase c;
    c.cache = ArrayF32::from_vector({1, T, kv}, random_values(T * kv, -1, 1));
    const auto tk = static_cast<ptrdiff_t>(T * kv), kvs = static_cast<ptrdiff_t>(kv), ds = static_cast<ptrdiff_t>(kD);
    if (context) {
        // Strides count floats. Group g, position t, component d sits at g * 64 + t * 512 + d, so
        // group 2, position 3, component 5 is element 1669 of the cache.
        c.y = c.cache.strided_view(0, {1, kKVH, T, kD}, {tk, ds, kvs, 1});
        c.x = ArrayF32::from_vector({1, kH, 1, T}, random_values(kH * T, 0, 1));
    } else {
        // The same cache with the last two axes exchanged: neighbours along the last axis are now
        // 512 floats apart, while the 64 components of one key stay adjacent.
        c.y = c.cache.strided_view(0, {1, kKVH, kD, T}, {tk, ds, 1, kvs});
        c.x = ArrayF32::from_vector({1, kH, 1, kD}, random_values(kH * kD, -1, 1));
    }
    return c;
}

void BM_RowsPlain(benchmark::State& state) {
    const auto c = make_rows_case(static_cast<size_t>(state.range(0)), state.range(1) == 1);
    // D is the length summed over and C the number of results per head. Scores have D = 64 and C =
    // T, context has D = T and C = 64, so both cost 32 * 64 * T multiply-adds. n_rep is 4.
    const size_t H = c.x.dim(1), D = c.x.dim(3), C = c.y.dim(3), n_rep = kH / kKVH;
    const ptrdiff_t s1 = c.y.stride(1), s2 = c.y.stride(2), s3 = c.y.stride(3);
    std::vector<float> out(H * C);
    for (auto _ : state) {
        for (size_t h = 0; h < H; ++h) {
            const float* xr = c.x.data() + h * D;
            // Four consecutive query heads share one group of the cache: heads 0 to 3 read group
            // 0, and head 31 reads group 7.
            const float* yg = c.y.data() + static_cast<ptrdiff_t>(h / n_rep) * s1;
            for (size_t j = 0; j < C; ++j) {
                float s = 0.0f;
                for (size_t d = 0; d < D; ++d) s += xr[d] * yg[static_cast<ptrdiff_t>(d) * s2 + static_cast<ptrdiff_t>(j) * s3];
                out[h * C + j] = s;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Rows(benchmark::State& state) {
    const auto c = make_rows_case(static_cast<size_t>(state.range(0)), state.range(1) == 1);
    pool::with_threads(static_cast<size_t>(state.range(2)), [&] {
        // Whatever the call spends on producing its result is timed too, whereas BM_RowsPlain
        // reuses one buffer allocated before its loop.
        for (auto _ : state) benchmark::DoNotOptimize(matmul_4d_rows(c.x, c.y, kH / kKVH).data());
    });
}

void rows_args(benchmark::internal::Benchmark* b) {
    for (int T : {512, 2048})
        for (int ctx : {0, 1}) b->Args({T, ctx});
}
void rows_thread_args(benchmark::internal::Benchmark* b) {
    for (int T : {512, 2048})
        for (int ctx : {0, 1})
            for (int t : {1, 2, 8}) b->Args({T, ctx, t});
}
BENCHMARK(BM_RowsPlain)->Apply(rows_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rows)->Apply(rows_thread_args)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vemrix::bench_activations

BENCHMARK_MAIN();

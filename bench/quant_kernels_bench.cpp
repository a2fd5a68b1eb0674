// Block kernels on one thread: values per second of the scalar reference and
// the dispatching SIMD form over a working set that stays in the L2 cache.
// The `simd_speedup` counter of each SIMD run is its rate over the scalar
// form's (measured once, same data). The decode row products (many Q4_K or Q6_K
// weight rows against one activation row) also run in their four-row form
// (AVX-512 VNNI, or AVX2 with VEMRIX_BENCH_AVX2=1), with `four_row_ratio`: its
// rate over the portable SIMD kernels'.
#include <hwy/targets.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench_main.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/tensor/dequantize.h"
#include "kernel_choice.h"

namespace bench_quant_kernels {

using namespace vemrix;

namespace {

// One pass covers 64 x 2048 = 131072 values: 4096 Q8_0 blocks of 32 values (64 per row), or 512
// Q4_K or Q6_K blocks of 256 values (8 per row).
constexpr size_t kRows = 64;
constexpr size_t kK = 2048;  // values per row

template <typename B>
std::vector<B> random_blocks(size_t count) {
    // The fixed seed gives every run of the program the same blocks.
    std::mt19937 rng(1);
    std::vector<B> v(count);
    auto* p = reinterpret_cast<uint8_t*>(v.data());
    for (size_t i = 0; i < count * sizeof(B); ++i) p[i] = static_cast<uint8_t>(rng());
    // Random bits in a half-float scale could be an infinity, a NaN or a huge number and spoil the
    // sums, so the scales are overwritten after the fill.
    for (auto& b : v) {
        b.d = f16_from_f32(0.01f);
        // The branch is discarded at compile time for other block types, so they need no dmin
        // member.
        if constexpr (std::is_same_v<B, BlockQ4_K>) b.dmin = f16_from_f32(0.002f);
    }
    return v;
}

std::vector<float> random_floats(size_t n) {
    std::mt19937 rng(2);
    std::normal_distribution<float> g;
    std::vector<float> v(n);
    for (auto& x : v) x = g(rng);
    return v;
}

struct Data {
    std::vector<BlockQ8_0> q8 = random_blocks<BlockQ8_0>(kRows * kK / 32);
    std::vector<BlockQ4_K> q4 = random_blocks<BlockQ4_K>(kRows * kK / 256);
    std::vector<BlockQ6_K> q6 = random_blocks<BlockQ6_K>(kRows * kK / 256);
    std::vector<float> x = random_floats(kK);
    // Members are initialised in declaration order, so x must stay declared above y, which is
    // quantized from it.
    BlockVec<BlockQ8_K> y = quantize_row_q8_k(x);
    // Holds more than a pass writes: the products fill the first 64 floats, one per row, and
    // dequantization rewrites the first 256.
    std::vector<float> out = std::vector<float>(kRows * 256);
};

Data& data() {
    // Built on the first call and then shared, so the compared forms read the same inputs.
    static Data d;
    return d;
}

// One pass over all rows.
using Pass = std::function<void(Data&)>;

// This product takes the float vector x itself, while the Q4_K and Q6_K products take its
// quantized form y.
void pass_q8_0(Data& d, bool simd) {
    if (simd)
        matvec_q8_0(std::span<float>(d.out.data(), kRows), d.x, d.q8, kK);
    else
        ref::matvec_q8_0(std::span<float>(d.out.data(), kRows), d.x, d.q8, kK);
}
void pass_q4_k(Data& d, bool simd) {
    for (size_t r = 0; r < kRows; ++r) {
        // The product is evaluated before the division, so row r starts at block r * 8; row 3
        // starts at block 24.
        const std::span<const BlockQ4_K> row(d.q4.data() + r * kK / 256, kK / 256);
        d.out[r] = simd ? vec_dot_q4_k_q8_k(kK, row, d.y) : ref::vec_dot_q4_k_q8_k(kK, row, d.y);
    }
}
// All rows in one call (2048 values each, the shape of most decode products);
// `four_rows` selects the four-row decode form of the form in use, else the
// portable form's kernels.
void pass_q4_k_rows(Data& d, bool four_rows) {
    // The flag sits where the other passes have `simd`. BM_Kernel with false and scalar_rate
    // therefore time the portable kernels through this pass, not the scalar reference.
    const KernelForm form = four_rows ? kernel_form() : KernelForm::kPortable;
    q4_k_kernels(form).rows(kK / QK_K, d.q4.data(), kRows, d.y.data(), d.out.data());
}
void pass_q6_k_rows(Data& d, bool four_rows) {
    const KernelForm form = four_rows ? kernel_form() : KernelForm::kPortable;
    q6_k_kernels(form).rows(kK / QK_K, d.q6.data(), kRows, d.y.data(), d.out.data());
}
void pass_q6_k(Data& d, bool simd) {
    for (size_t r = 0; r < kRows; ++r) {
        const std::span<const BlockQ6_K> row(d.q6.data() + r * kK / 256, kK / 256);
        d.out[r] = simd ? vec_dot_q6_k_q8_k(kK, row, d.y) : ref::vec_dot_q6_k_q8_k(kK, row, d.y);
    }
}
void pass_deq_q6_k(Data& d, bool simd) {
    // Every block is decoded into the same 256 floats, which keeps the output small while all 512
    // blocks are read.
    for (const auto& b : d.q6) {
        if (simd)
            dequantize_q6_k(b, std::span<float>(d.out.data(), 256));
        else
            ref::dequantize_q6_k(b, std::span<float>(d.out.data(), 256));
        // Makes the compiler assume the floats are read, so it cannot drop a block's writes
        // because the next block overwrites them.
        benchmark::ClobberMemory();
    }
}
void pass_quant_q8_k(Data& d, bool simd) {
    BlockQ8_K tmp[kK / 256];
    // Eight rounds quantize the same 2048 values, 16384 in all. That is why the table in main
    // gives this pass kValuesPerPass / 8; change both together.
    for (size_t r = 0; r < kRows / 8; ++r) {
        if (simd)
            quantize_row_q8_k_into(d.x, std::span<BlockQ8_K>(tmp, kK / 256));
        else
            ref::quantize_row_q8_k_into(d.x, std::span<BlockQ8_K>(tmp, kK / 256));
        benchmark::DoNotOptimize(tmp);
    }
}

constexpr double kValuesPerPass = double(kRows) * kK;

// Returns the best of five timed passes, so one interrupted pass does not lower the baseline that
// the ratios divide by.
double scalar_rate(void (*pass)(Data&, bool), double values) {
    Data& d = data();
    // An untimed pass first, so that building the data and filling the caches stay out of the
    // figure.
    pass(d, false);
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        pass(d, false);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, values / s);
    }
    return best;
}

void BM_Kernel(benchmark::State& state, void (*pass)(Data&, bool), bool simd, double values) {
    Data& d = data();
    // Measured before the state loop, so it adds nothing to the benchmark's own time. The 0.0 of a
    // scalar run is never divided by, since the speedup below is set under the same flag.
    const double scalar = simd ? scalar_rate(pass, values) : 0.0;
    for (auto _ : state) {
        pass(d, simd);
        benchmark::DoNotOptimize(d.out.data());
    }
    state.counters["values/s"] = benchmark::Counter(values * state.iterations(), benchmark::Counter::kIsRate);
    // kIsRate divides by the run's seconds, which turns this into rate over scalar rate. For
    // example, 1000 passes in 0.1 s are 1.31e9 values/s; with a scalar rate of 3.28e8 the counter
    // shows about 4.
    if (simd)
        state.counters["simd_speedup"] =
            benchmark::Counter(values * state.iterations() / scalar, benchmark::Counter::kIsRate);
}

void BM_RowsFourRows(benchmark::State& state, void (*pass)(Data&, bool), double values) {
    Data& d = data();
    // scalar_rate calls the pass with false, which for the row passes selects the portable
    // kernels, so this is the ratio's denominator.
    const double portable = scalar_rate(pass, values);
    for (auto _ : state) {
        pass(d, true);
        benchmark::DoNotOptimize(d.out.data());
    }
    state.counters["values/s"] = benchmark::Counter(values * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["four_row_ratio"] =
        benchmark::Counter(values * state.iterations() / portable, benchmark::Counter::kIsRate);
}

}  // namespace

VEMRIX_BENCH_MAIN(int argc, char** argv) {
    // VEMRIX_BENCH_FORM / VEMRIX_BENCH_AVX2: the form to measure (kernel_choice.h).
    vemrix_bench::choose_kernels_from_environment();
    struct K {
        const char* name;
        void (*pass)(Data&, bool);
        bool has_simd;
        double values;
    };
    const K kernels[] = {
        {"matvec_q8_0", pass_q8_0, true, kValuesPerPass},
        {"vec_dot_q4_k_q8_k", pass_q4_k, true, kValuesPerPass},
        {"vec_dot_q6_k_q8_k", pass_q6_k, true, kValuesPerPass},
        {"dequantize_q6_k", pass_deq_q6_k, true, kValuesPerPass},
        {"quantize_row_q8_k", pass_quant_q8_k, true, kValuesPerPass / 8},
    };
    for (const auto& k : kernels) {
        // The arguments after the function are stored with the benchmark and handed to BM_Kernel
        // behind the state on each run.
        benchmark::RegisterBenchmark((std::string(k.name) + "/scalar").c_str(), BM_Kernel, k.pass, false, k.values);
        if (k.has_simd)
            benchmark::RegisterBenchmark((std::string(k.name) + "/simd").c_str(), BM_Kernel, k.pass, true, k.values);
    }
    // With the portable form in use both sides of the ratio would be the same kernels, so these
    // runs are left out. The environment's choice has to be applied before this test.
    if (kernel_form() != KernelForm::kPortable) {
        benchmark::RegisterBenchmark("vec_dot_q4_k_rows/portable", BM_Kernel, pass_q4_k_rows, false, kValuesPerPass);
        benchmark::RegisterBenchmark("vec_dot_q4_k_rows/four_rows", BM_RowsFourRows, pass_q4_k_rows, kValuesPerPass);
        benchmark::RegisterBenchmark("vec_dot_q6_k_rows/portable", BM_Kernel, pass_q6_k_rows, false, kValuesPerPass);
        benchmark::RegisterBenchmark("vec_dot_q6_k_rows/four_rows", BM_RowsFourRows, pass_q6_k_rows, kValuesPerPass);
    }
    // Takes the library's own flags out of argv, including the filter that decides which of the
    // registered runs are executed.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_quant_kernels

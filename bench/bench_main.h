// Every benchmark file compiles into one program, vemrix_bench, reached
// through one name per file: build/bench/bench_model runs model_bench.cpp's
// benchmarks, build/bench/bench_matmul matmul_bench.cpp's, and so on (or
// `vemrix_bench model ...`). The files compile a few at a time as unity
// translation units, so the headers and templates they share are compiled
// once instead of once per file.
//
// Each file includes this header. It replaces Google Benchmark's registering
// macros with forms that keep every benchmark aside, tagged with its file;
// the program's main registers only the chosen file's benchmarks, then runs
// that file's own main if it has one (VEMRIX_BENCH_MAIN) or the usual one.
// BENCHMARK_MAIN() becomes empty. A file's code sits in a namespace of its
// own (bench_<name>) so that names of different files never meet.
#pragma once

#include <benchmark/benchmark.h>

namespace vemrix_bench {

// Keeps `bench` (not yet registered) for the program whose file is `file`
// (__FILE__ of the defining file); returns it so that the macros' chained
// settings (->Arg, ->Unit, ...) apply to it.
::benchmark::internal::Benchmark* keep(const char* file, ::benchmark::internal::Benchmark* bench);

// A file's own main, run instead of the usual one when its program is chosen.
using MainFunction = int (*)(int, char**);
bool keep_main(const char* file, MainFunction main);

}  // namespace vemrix_bench

#undef BENCHMARK
#define BENCHMARK(...)                                                                           \
    BENCHMARK_PRIVATE_DECLARE(_benchmark_) = ::vemrix_bench::keep(                               \
        __FILE__, new ::benchmark::internal::FunctionBenchmark(#__VA_ARGS__, &__VA_ARGS__))

#undef BENCHMARK_CAPTURE
#define BENCHMARK_CAPTURE(func, test_case_name, ...)                                             \
    BENCHMARK_PRIVATE_DECLARE(func) = ::vemrix_bench::keep(                                      \
        __FILE__, new ::benchmark::internal::FunctionBenchmark(                                  \
                      #func "/" #test_case_name, [](::benchmark::State& st) { func(st, __VA_ARGS__); }))

#undef BENCHMARK_MAIN
#define BENCHMARK_MAIN() static_assert(true)

// VEMRIX_BENCH_MAIN(int argc, char** argv) { ... } defines a file's own main.
#define VEMRIX_BENCH_MAIN_AS(id)                                                                 \
    static int id(int, char**);                                                                  \
    [[maybe_unused]] static const bool id##_kept = ::vemrix_bench::keep_main(__FILE__, &id);      \
    static int id
#define VEMRIX_BENCH_MAIN_ID(n) VEMRIX_BENCH_MAIN_AS(vemrix_bench_main_##n)
#define VEMRIX_BENCH_MAIN_N(n) VEMRIX_BENCH_MAIN_ID(n)
#define VEMRIX_BENCH_MAIN VEMRIX_BENCH_MAIN_N(__COUNTER__)

// The machine's read bandwidth, measured by a streaming sum over a buffer far
// larger than the last cache level, for benchmarks that report a fraction of it.
//
// Each of the T threads is a plain thread pinned to its own CPU and sums its
// own slice with eight independent vector accumulators (256-bit loads where
// the CPU has AVX2), requesting the lines 4 KiB ahead of its reads, so
// neither a dependency chain, the reads one core keeps in flight, the pool's
// scheduling nor a thread's migration caps the figure below what the memory
// delivers (without the requests ahead, one or two threads read about a
// quarter slower on a server core, and every ratio to it was overstated).
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "engine/base/pool.h"

namespace vemrix::bench_util {

inline constexpr size_t kStreamBytes = size_t{512} << 20;  // far beyond any last-level cache
inline constexpr size_t kStreamAheadWords = 4096 / 8;      // 4 KiB ahead of the reads

inline const std::vector<uint64_t>& stream_buffer() {
    static std::vector<uint64_t> buf = [] {
        std::vector<uint64_t> b(kStreamBytes / 8);
        for (size_t i = 0; i < b.size(); ++i) b[i] = i * 0x9E3779B97F4A7C15ull;
        return b;
    }();
    return buf;
}

namespace detail {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
using U64x4 = uint64_t __attribute__((vector_size(32)));
__attribute__((target("avx2"))) inline uint64_t slice_sum_avx2(const uint64_t* p, size_t len) {
    U64x4 s[8] = {};
    size_t i = 0;
    for (; i + 32 <= len; i += 32)
        for (size_t a = 0; a < 8; ++a) {
            U64x4 v;
            __builtin_memcpy(&v, p + i + 4 * a, sizeof v);
            if (a % 2 == 0) __builtin_prefetch(p + i + 4 * a + kStreamAheadWords, 0, 3);
            s[a] += v;
        }
    uint64_t t = 0;
    for (; i < len; ++i) t += p[i];
    for (const auto& v : s) t += v[0] + v[1] + v[2] + v[3];
    return t;
}
#endif

inline uint64_t slice_sum_plain(const uint64_t* p, size_t len) {
    uint64_t s[8] = {};
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        __builtin_prefetch(p + i + kStreamAheadWords, 0, 3);
        for (size_t a = 0; a < 8; ++a) s[a] += p[i + a];
    }
    uint64_t t = 0;
    for (; i < len; ++i) t += p[i];
    for (uint64_t v : s) t += v;
    return t;
}

inline uint64_t slice_sum(const uint64_t* p, size_t len) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return slice_sum_avx2(p, len);
#endif
    return slice_sum_plain(p, len);
}

// The CPUs this process may run on (as `taskset` left them), in order.
inline const std::vector<int>& allowed_cpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> v;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) v.push_back(c);
        if (v.empty())
            for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
                v.push_back(static_cast<int>(c));
        return v;
    }();
    return cpus;
}

// Pins the calling thread to the `i`-th allowed CPU (wrapping around), never
// to a CPU outside the process's own set.
inline void pin_to_cpu(size_t i) {
    const std::vector<int>& cpus = allowed_cpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[i % cpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // best effort
}

}  // namespace detail

// The thread counts a whole-model comparison runs at: every physical core
// of the process's CPU set, 4 and 2 (the ones the set allows, largest first).
inline std::vector<size_t> thread_counts() {
    const size_t all = std::max<size_t>(1, vemrix::pool::physical_cores());
    std::vector<size_t> out{all};
    for (size_t t : {size_t{4}, size_t{2}})
        if (t < all) out.push_back(t);
    return out;
}

// One pass over the whole buffer by `threads` pinned threads (0: one per allowed CPU);
// returns the sum and the wall time of the pass from a common start.
inline uint64_t stream_sum(size_t threads, double* seconds = nullptr) {
    const auto& b = stream_buffer();
    const size_t t = threads == 0 ? detail::allowed_cpus().size() : threads;
    const size_t chunk = (b.size() + t - 1) / t;
    std::vector<uint64_t> part(t, 0);
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::chrono::steady_clock::time_point start;
    std::vector<std::thread> pool;
    for (size_t c = 0; c < t; ++c) {
        pool.emplace_back([&, c] {
            detail::pin_to_cpu(c);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            const size_t lo = std::min(b.size(), c * chunk);
            part[c] = detail::slice_sum(b.data() + lo, std::min(chunk, b.size() - lo));
        });
    }
    while (ready.load() < t) std::this_thread::yield();
    start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& th : pool) th.join();
    if (seconds)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t s = 0;
    for (auto v : part) s += v;
    return s;
}

// Best of a few passes, bytes per second (cached per thread count).
inline double read_bandwidth(size_t threads) {
    static std::map<size_t, double> cache;
    auto it = cache.find(threads);
    if (it != cache.end()) return it->second;
    stream_sum(threads);
    double best = 0;
    for (int rep = 0; rep < 7; ++rep) {
        double s = 0;
        benchmark::DoNotOptimize(stream_sum(threads, &s));
        if (s > 0) best = std::max(best, kStreamBytes / s);
    }
    cache[threads] = best;
    return best;
}

}  // namespace vemrix::bench_util

// The machine's read bandwidth, measured by a streaming sum over a buffer far
// larger than the last cache level, for benchmarks that report a fraction of it.
//
// Each of the T threads is a plain thread pinned to its own CPU of the
// process's set and sums its own slice with eight independent vector
// accumulators (512-bit loads where the CPU has AVX-512, else 256-bit), so
// neither a dependency chain, the pool's scheduling nor a thread's migration
// caps the figure. The buffer lies on 2 MiB pages where the kernel grants
// them (fewer TLB misses) and the reads issue no software prefetches (the
// hardware's stream prefetchers follow a sequential read; extra requests only
// took issue slots). A pass lasts from a common start to the last thread's
// end. Checked against an independent pinned multi-accumulator read on an
// AMD EPYC (Zen 5): the earlier form of this measure (4 KiB pages, requests
// 4 KiB ahead) read 10-45% below it.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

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

// The buffer, filled once (on 2 MiB pages where the kernel grants them).
struct StreamBuffer {
    const uint64_t* data;
    size_t words;
    size_t size() const { return words; }
};

inline const StreamBuffer& stream_buffer() {
    static const StreamBuffer buf = [] {
        void* m =
            mmap(nullptr, kStreamBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        madvise(m, kStreamBytes, MADV_HUGEPAGE);
        auto* b = static_cast<uint64_t*>(m);
        const size_t words = kStreamBytes / 8;
        for (size_t i = 0; i < words; ++i) b[i] = i * 0x9E3779B97F4A7C15ull;
        return StreamBuffer{b, words};
    }();
    return buf;
}

namespace detail {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
using U64x4 = uint64_t __attribute__((vector_size(32)));
using U64x8 = uint64_t __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) inline uint64_t slice_sum_avx512(const uint64_t* p, size_t len) {
    U64x8 s[8] = {};
    size_t i = 0;
    for (; i + 64 <= len; i += 64)
        for (size_t a = 0; a < 8; ++a) {
            U64x8 v;
            __builtin_memcpy(&v, p + i + 8 * a, sizeof v);
            s[a] += v;
        }
    uint64_t t = 0;
    for (; i < len; ++i) t += p[i];
    for (const auto& v : s)
        for (int l = 0; l < 8; ++l) t += v[l];
    return t;
}
__attribute__((target("avx2"))) inline uint64_t slice_sum_avx2(const uint64_t* p, size_t len) {
    U64x4 s[8] = {};
    size_t i = 0;
    for (; i + 32 <= len; i += 32)
        for (size_t a = 0; a < 8; ++a) {
            U64x4 v;
            __builtin_memcpy(&v, p + i + 4 * a, sizeof v);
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
    for (; i + 8 <= len; i += 8)
        for (size_t a = 0; a < 8; ++a) s[a] += p[i + a];
    uint64_t t = 0;
    for (; i < len; ++i) t += p[i];
    for (uint64_t v : s) t += v;
    return t;
}

inline uint64_t slice_sum(const uint64_t* p, size_t len) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512) return slice_sum_avx512(p, len);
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
// returns the sum and the time of the pass from a common start to the last
// thread's end.
inline uint64_t stream_sum(size_t threads, double* seconds = nullptr) {
    const auto& b = stream_buffer();
    const size_t t = threads == 0 ? detail::allowed_cpus().size() : threads;
    const size_t chunk = (b.size() + t - 1) / t;
    std::vector<uint64_t> part(t, 0);
    std::vector<std::chrono::steady_clock::time_point> end(t);
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::chrono::steady_clock::time_point start;
    std::vector<std::thread> pool;
    for (size_t c = 0; c < t; ++c) {
        pool.emplace_back([&, c] {
            detail::pin_to_cpu(c);
            ready.fetch_add(1);
            // Yielding while waiting: a spinning thread on every CPU would
            // keep the starting thread off them and delay the start.
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            const size_t lo = std::min(b.size(), c * chunk);
            part[c] = detail::slice_sum(b.data + lo, std::min(chunk, b.size() - lo));
            end[c] = std::chrono::steady_clock::now();
        });
    }
    while (ready.load() < t) std::this_thread::yield();
    start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& th : pool) th.join();
    if (seconds)
        *seconds = std::chrono::duration<double>(*std::max_element(end.begin(), end.end()) - start)
                       .count();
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

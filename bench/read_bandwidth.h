// The machine's read bandwidth, measured by a streaming sum over a buffer far
// larger than the last cache level, for benchmarks that report a fraction of it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "engine/base/pool.h"

namespace vemrix::bench_util {

inline constexpr size_t kStreamBytes = size_t{512} << 20;  // far beyond any last-level cache

inline const std::vector<uint64_t>& stream_buffer() {
    static std::vector<uint64_t> buf = [] {
        std::vector<uint64_t> b(kStreamBytes / 8);
        for (size_t i = 0; i < b.size(); ++i) b[i] = i * 0x9E3779B97F4A7C15ull;
        return b;
    }();
    return buf;
}

inline uint64_t stream_sum(size_t threads) {
    const auto& b = stream_buffer();
    return pool::with_threads(threads, [&] {
        const size_t t = std::max<size_t>(1, pool::num_threads());
        std::vector<uint64_t> part(t, 0);
        const size_t chunk = (b.size() + t - 1) / t;
        pool::parallel_for(0, t, [&](size_t c) {
            const uint64_t* p = b.data() + c * chunk;
            const size_t len = std::min(chunk, b.size() - std::min(b.size(), c * chunk));
            uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            size_t i = 0;
            for (; i + 4 <= len; i += 4) {
                s0 += p[i];
                s1 += p[i + 1];
                s2 += p[i + 2];
                s3 += p[i + 3];
            }
            for (; i < len; ++i) s0 += p[i];
            part[c] = s0 + s1 + s2 + s3;
        });
        uint64_t s = 0;
        for (auto v : part) s += v;
        return s;
    });
}

// Best of a few passes, bytes per second.
inline double read_bandwidth(size_t threads) {
    static std::map<size_t, double> cache;
    auto it = cache.find(threads);
    if (it != cache.end()) return it->second;
    stream_sum(threads);
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(stream_sum(threads));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, kStreamBytes / s);
    }
    cache[threads] = best;
    return best;
}

}  // namespace vemrix::bench_util

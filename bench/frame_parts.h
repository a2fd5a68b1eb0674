// Counters of the GPU parts a benchmark ran: how many submissions of one
// kind of work the frame pacer saw finish, their median and longest time,
// and the largest estimated work one of them held.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gpu/device/frame_pacer.h"

namespace vemrix::bench_util {

// Adds PREFIX_parts (per `per`), PREFIX_part_median_ms, PREFIX_part_max_ms
// and PREFIX_part_max_gflop for the parts of `kind`.
inline void add_frame_part_counters(benchmark::State& state,
                                    const std::vector<vemrix::GpuFramePacer::Part>& parts,
                                    vemrix::GpuWork kind, const std::string& prefix,
                                    double per = 1.0) {
    std::vector<double> ms;
    double largest = 0;
    for (const auto& p : parts) {
        if (p.kind != kind) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(p.took).count());
        largest = std::max(largest, p.cost);
    }
    std::sort(ms.begin(), ms.end());
    state.counters[prefix + "_parts"] = static_cast<double>(ms.size()) / per;
    state.counters[prefix + "_part_median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
    state.counters[prefix + "_part_max_ms"] = ms.empty() ? 0 : ms.back();
    state.counters[prefix + "_part_max_gflop"] = largest / 1e9;
}

}  // namespace vemrix::bench_util

// Timestamp profiler of one GPU context: profiled passes write their
// beginning and end timestamps into a query set, two queries per pass, until
// the set is full. Without the adapter's timestamp feature the profiler is
// disabled and every pass is recorded without timestamps.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/gpu/webgpu/handles.h"

namespace vemrix {

class GpuProfiler {
  public:
    // A disabled profiler (no query set).
    GpuProfiler() = default;
    // Creates the query set "Profiler Query Set" with `capacity` timestamp
    // queries and its resolve and readback buffers (8 bytes per query).
    static GpuProfiler create(wgpu::Device device, uint32_t capacity);

    GpuProfiler(GpuProfiler&& o) noexcept;
    GpuProfiler& operator=(GpuProfiler&& o) noexcept;

    bool enabled() const { return static_cast<bool>(query_set_); }
    uint32_t capacity() const { return capacity_; }
    wgpu::QuerySet query_set() const { return query_set_.get(); }
    size_t scope_count() const;
    std::vector<std::string> scopes() const;

    // Opens a scope for one pass: when enabled and the set has room for two
    // more queries, appends the label and returns the query indices
    // (2n, 2n + 1); otherwise returns none and the pass has no timestamps.
    // The caller holds `lock()` from before the pass begins until it ends.
    std::optional<std::pair<uint32_t, uint32_t>> open_scope(const std::string& label);
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mu_); }

  private:
    wgpu::QuerySetRef query_set_;
    wgpu::BufferRef resolve_buffer_;
    wgpu::BufferRef readback_buffer_;
    mutable std::mutex mu_;
    std::vector<std::string> scopes_;
    uint32_t capacity_ = 0;
};

}  // namespace vemrix

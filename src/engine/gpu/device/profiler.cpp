/*
 * Creates the GPU objects for timing compute passes and hands out timestamp slots to named scopes.
 * Scope n owns queries 2n and 2n + 1, so the position of a label in `scopes_` is what ties it to
 * its results. The mutex guards that list: the two readers lock it themselves, while `open_scope`
 * expects its caller to hold it already.
 */
#include "engine/gpu/device/profiler.h"

namespace vemrix {

GpuProfiler GpuProfiler::create(wgpu::Device device, uint32_t capacity) {
    const wgpu::Api& a = wgpu::api();
    GpuProfiler p;
    p.capacity_ = capacity;
    wgpu::QuerySetDescriptor qd{};
    qd.label = wgpu::sv("Profiler Query Set");
    qd.type = wgpu::QueryType::Timestamp;
    qd.count = capacity;
    p.query_set_ = wgpu::QuerySetRef::adopt(a.deviceCreateQuerySet(device, &qd));

    wgpu::BufferDescriptor bd{};
    bd.label = wgpu::sv("Profiler Resolve Buffer");
    bd.usage = wgpu::BufferUsage::QueryResolve | wgpu::BufferUsage::CopySrc;
    // A resolved timestamp takes 8 bytes, and `capacity` counts single timestamps, not scopes.
    bd.size = 8ull * capacity;
    p.resolve_buffer_ = wgpu::BufferRef::adopt(a.deviceCreateBuffer(device, &bd));
    bd.label = wgpu::sv("Profiler Readback Buffer");
    // WebGPU lets a mappable read buffer be only a copy target, so resolving needs the separate
    // buffer above. The size carries over from it.
    bd.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
    p.readback_buffer_ = wgpu::BufferRef::adopt(a.deviceCreateBuffer(device, &bd));
    return p;
}

// A mutex cannot be moved, so the new object has its own. No lock is taken on either side, so
// neither profiler may be in use by another thread during a move.
GpuProfiler::GpuProfiler(GpuProfiler&& o) noexcept
    : query_set_(std::move(o.query_set_)),
      resolve_buffer_(std::move(o.resolve_buffer_)),
      readback_buffer_(std::move(o.readback_buffer_)),
      scopes_(std::move(o.scopes_)),
      capacity_(o.capacity_) {}

GpuProfiler& GpuProfiler::operator=(GpuProfiler&& o) noexcept {
    query_set_ = std::move(o.query_set_);
    resolve_buffer_ = std::move(o.resolve_buffer_);
    readback_buffer_ = std::move(o.readback_buffer_);
    scopes_ = std::move(o.scopes_);
    capacity_ = o.capacity_;
    return *this;
}

size_t GpuProfiler::scope_count() const {
    std::lock_guard<std::mutex> g(mu_);
    return scopes_.size();
}

std::vector<std::string> GpuProfiler::scopes() const {
    std::lock_guard<std::mutex> g(mu_);
    return scopes_;
}

std::optional<std::pair<uint32_t, uint32_t>> GpuProfiler::open_scope(const std::string& label) {
    if (!enabled()) return std::nullopt;
    uint64_t n = scopes_.size();
    // With a capacity of 4, the first two scopes get (0, 1) and (2, 3); a third would need 6
    // queries and is refused without storing its label.
    if (2 * n + 2 > capacity_) return std::nullopt;
    scopes_.push_back(label);
    return std::make_pair(static_cast<uint32_t>(2 * n), static_cast<uint32_t>(2 * n + 1));
}

}  // namespace vemrix

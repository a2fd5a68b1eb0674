// The GPU context of one loaded model: WebGPU instance, adapter, device and
// queue with explicit limits, the memory facts of the machine, the timestamp
// profiler, the global uniform buffer, the frame pacer and the record of the
// queue's submissions (each submission's token, what timed-out waits left)
// and, created on first use, the shared inference pool that serialises all
// GPU work of the context.
//
// Every GPU part of a model holds a shared handle to the same context. The
// context holds its pool, but the pool refers back to the context only weakly
// and keeps bare buffers (not tensors), so a context is freed with its last
// outside handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/gpu/device/frame_pacer.h"
#include "engine/gpu/device/profiler.h"
#include "engine/gpu/device/submissions.h"
#include "engine/gpu/webgpu/handles.h"

namespace vemrix {

class SharedInferencePool;

inline constexpr const char* kContextLogTarget = "vemrix_transformers::gpu_ops::context";

// Memory facts of one context.
struct GpuMemoryConfig {
    std::optional<uint64_t> detected_vram;  // bytes the GPU may use: 3/4 of physical memory
    uint64_t max_buffer_size = 0;
    uint64_t kv_cache_reserved = 0;  // bytes
    uint32_t max_texture_dimension_2d = 0;
    uint64_t max_storage_buffer_binding_size = 0;
};

// Total physical memory of the machine in bytes.
uint64_t physical_memory_bytes();

// Builds the memory facts from the adapter's limits, the KV-cache
// reservation in MiB and the machine's physical memory; logs them.
GpuMemoryConfig detect_gpu_memory(const wgpu::Limits& adapter_limits, uint64_t kv_cache_reserved_mb,
                                  uint64_t physical_memory);
void log_gpu_memory_config(const GpuMemoryConfig& config);
// The constructor's warning when the detected VRAM is below the reservation;
// returns whether it fired.
bool warn_if_vram_below_reservation(const GpuMemoryConfig& config);

struct GlobalUniforms {
    std::string label;
    wgpu::BufferRef buffer;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint32_t alignment = 0;
};

GlobalUniforms create_global_uniforms(wgpu::Device device, const wgpu::Limits& device_limits,
                                      uint64_t size, std::string label);

// Settings of one context beyond what the adapter offers.
struct GpuContextOptions {
    // Caps the storage-binding size that uploads, kernels and batch plans
    // keep under (bytes; 0 keeps the adapter's limit, a larger value is
    // ignored). Weights and tables larger than the cap go up as row ranges
    // and batches run in sub-batches whose intermediates fit. When left 0,
    // the environment variable VEMRIX_GPU_MAX_STORAGE_BINDING (bytes, or
    // with a K, M or G suffix) sets it.
    uint64_t max_storage_binding = 0;
    // Time limit of every wait for a readback or an error scope.
    std::chrono::nanoseconds readback_timeout = std::chrono::seconds(30);
    // About how long one submission of a long call may run: prompts and
    // encoder batches are cut into parts of about this time, each submitted
    // and waited for (at most an eighth of the readback limit).
    std::chrono::nanoseconds frame_time_target = std::chrono::seconds(1);
};

// The value of VEMRIX_GPU_MAX_STORAGE_BINDING-style text: "65536", "64K",
// "128M", "1G"; nothing for empty or malformed text.
std::optional<uint64_t> parse_binding_size(std::string_view text);

class WgpuContext : public std::enable_shared_from_this<WgpuContext> {
  public:
    static constexpr uint64_t kKvCacheReservationMb = 1024;
    static constexpr uint32_t kProfilerQueries = 4096;
    static constexpr uint64_t kGlobalUniformBytes = 4194304;

    // Creates a context on the high-performance adapter (the `new` operation).
    // Fails with an error value when no WebGPU implementation can be loaded,
    // no adapter is offered or the device request is refused.
    static Result<std::shared_ptr<WgpuContext>> create(GpuContextOptions options = {});

    ~WgpuContext();
    WgpuContext(const WgpuContext&) = delete;
    WgpuContext& operator=(const WgpuContext&) = delete;

    wgpu::Device device() const { return device_.get(); }
    wgpu::Queue queue() const { return queue_.get(); }
    wgpu::Adapter adapter() const { return adapter_.get(); }
    const GpuMemoryConfig& memory() const { return memory_; }
    const GlobalUniforms& global_uniforms() const { return global_uniforms_; }
    GpuProfiler& profiler() { return profiler_; }
    // The limits the device was created with.
    const wgpu::Limits& limits() const { return device_limits_; }
    const wgpu::Limits& adapter_limits() const { return adapter_limits_; }
    const std::string& adapter_name() const { return adapter_name_; }
    bool has_timestamps() const { return profiler_.enabled(); }
    // The largest storage binding the engine plans with: the device's limit,
    // or the lower cap of the options.
    uint64_t storage_binding_limit() const { return binding_limit_; }
    std::chrono::nanoseconds readback_timeout() const {
        return std::chrono::nanoseconds(readback_timeout_ns_.load(std::memory_order_relaxed));
    }
    // Replaces the limit for later waits (tests provoke time-outs with it).
    void set_readback_timeout(std::chrono::nanoseconds limit) {
        readback_timeout_ns_.store(limit.count(), std::memory_order_relaxed);
    }
    // Sizes the parts of long calls to the frame-time target.
    GpuFramePacer& pacer() { return *pacer_; }
    const GpuFramePacer& pacer() const { return *pacer_; }
    // Every submission goes through here: its token, its time (for the
    // pacer) and the work a timed-out wait left.
    GpuSubmissions& submissions() { return *submissions_; }
    const GpuSubmissions& submissions() const { return *submissions_; }
    // A 4-byte buffer that fences copy from (its contents mean nothing).
    wgpu::Buffer fence_source() const { return fence_source_.get(); }

    // Whether the device serialises API calls itself (safe use from several threads).
    bool is_thread_safe() const;

    uint64_t allocated_bytes() const { return allocated_bytes_.load(std::memory_order_relaxed); }
    void add_allocated_bytes(uint64_t n) {
        allocated_bytes_.fetch_add(n, std::memory_order_relaxed);
    }
    void sub_allocated_bytes(uint64_t n) {
        allocated_bytes_.fetch_sub(n, std::memory_order_relaxed);
    }
    void log_memory_usage() const;

    // The shared inference pool, created on the first call (exactly once even
    // under concurrent first calls).
    std::shared_ptr<SharedInferencePool> inference_pool();
    bool has_inference_pool() const;

    // Lets the implementation deliver callbacks (buffer maps, error scopes).
    void process_events() const;
    // Processes events until `done` holds.
    void wait_until(const std::function<bool()>& done) const;
    // The same within the readback time limit; false when it ran out.
    bool wait_until_for(const std::function<bool()>& done) const;

    // Error scopes: `push_error_scopes` opens an out-of-memory and a
    // validation scope; `pop_error_scopes` closes both and turns a captured
    // error into an error value ("GPU validation error: ..."). A pop whose
    // wait runs out of time leaves everything submitted so far to the device.
    void push_error_scopes() const;
    Status pop_error_scopes() const;

    // Creates a buffer inside its own error scope; an implementation error
    // (out of memory, size above the limits) becomes an error value.
    Result<wgpu::BufferRef> create_buffer(const char* label, uint64_t size, wgpu::Flags usage,
                                          const void* initial_contents = nullptr,
                                          size_t initial_size = 0);

    // Errors the device reported outside any error scope (process-wide count).
    static uint64_t uncaptured_error_count();

  private:
    WgpuContext() = default;

    wgpu::InstanceRef instance_;
    wgpu::AdapterRef adapter_;
    wgpu::DeviceRef device_;
    wgpu::QueueRef queue_;
    wgpu::Limits adapter_limits_{};
    wgpu::Limits device_limits_{};
    std::string adapter_name_;
    GpuMemoryConfig memory_;
    GlobalUniforms global_uniforms_;
    GpuProfiler profiler_;
    std::atomic<uint64_t> allocated_bytes_{0};
    uint64_t binding_limit_ = 0;
    std::atomic<int64_t> readback_timeout_ns_{30'000'000'000};
    std::unique_ptr<GpuFramePacer> pacer_;
    std::unique_ptr<GpuSubmissions> submissions_;
    wgpu::BufferRef fence_source_;
    mutable std::mutex pool_mu_;
    std::shared_ptr<SharedInferencePool> pool_;
};

// Creates a buffer (no error scope). With `initial_contents`, the buffer is
// created mapped, filled and unmapped; its size is rounded up to 4 bytes.
wgpu::BufferRef create_raw_buffer(wgpu::Device device, const char* label, uint64_t size,
                                  wgpu::Flags usage, const void* initial_contents = nullptr,
                                  size_t initial_size = 0);

inline uint64_t round_up4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

}  // namespace vemrix

/*
 * Opens a WebGPU device on Vulkan and owns what hangs on it: limits, queue, frame pacing,
 * profiler, uniform buffer and the shared inference pool. `create` goes from library and driver
 * probe to instance, adapter and device, each step needing the one before, and gives up with an
 * error at the first that fails. WebGPU answers through callbacks, so the waits here poll the
 * instance's events until a flag is set. Buffers made through the context are wrapped in error
 * scopes, which turn driver failures into returned errors.
 */
#include "engine/gpu/device/context.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/alloc_stats.h"
#include "engine/base/log.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/device/timed_readback.h"
#include "engine/gpu/device/traffic.h"
#include "engine/gpu/webgpu/vulkan_probe.h"

namespace vemrix {

namespace {

// Floating point, so that the sizes in the logs keep their fractions.
constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

// Shared by the whole process and not by context. Atomic because the callback that raises it may
// run on another thread.
std::atomic<uint64_t> g_uncaptured_errors{0};

// Copies a WebGPU string, which may be null, or may carry the marker length `kStrlen`, meaning
// that it ends at a zero byte. Callbacks need the copy because the text is not theirs to keep.
std::string wgpu_text(wgpu::StringView s) {
    if (s.data == nullptr) return {};
    if (s.length == wgpu::kStrlen) return std::string(s.data);
    return std::string(s.data, s.length);
}

// Receives errors that no error scope caught. It counts and logs them, as there is no caller here
// to return them to.
void on_uncaptured_error(const wgpu::Device*, wgpu::ErrorType type, wgpu::StringView message, void*,
                         void*) {
    g_uncaptured_errors.fetch_add(1, std::memory_order_relaxed);
    VEMRIX_WARN(kContextLogTarget, "uncaptured GPU error (type {}): {}",
                static_cast<uint32_t>(type), wgpu_text(message));
}

// Logs a loss that nobody asked for. The reasons filtered out first also occur in ordinary
// teardown, so they would only add noise.
void on_device_lost(const wgpu::Device*, wgpu::DeviceLostReason reason, wgpu::StringView message,
                    void*, void*) {
    // A device that could not be created is reported by its request.
    if (reason == wgpu::DeviceLostReason::Destroyed ||
        reason == wgpu::DeviceLostReason::CallbackCancelled ||
        reason == wgpu::DeviceLostReason::FailedCreation)
        return;
    VEMRIX_WARN(kContextLogTarget, "GPU device lost (reason {}): {}", static_cast<uint32_t>(reason),
                wgpu_text(message));
}

// Why the GPU cannot be used, said once per process and cause at the warning
// level: the callers' errors carry only the task's fixed sentence.
Error unavailable(std::string cause) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        // The lock covers both the set and the warning, so two threads failing for the same cause
        // log it once.
        std::lock_guard<std::mutex> lock(mutex);
        if (said.insert(cause).second) VEMRIX_WARN(kContextLogTarget, "GPU unavailable: {}", cause);
    }
    // Returned on every call, whether or not the warning was printed.
    return Error("GPU unavailable: " + cause);
}

// Filled in by the request's callback. `done` is set last, after the other fields hold their
// values.
struct AdapterRequest {
    bool done = false;
    wgpu::RequestAdapterStatus status{};
    wgpu::Adapter adapter = nullptr;
    std::string message;
};

struct DeviceRequest {
    bool done = false;
    wgpu::RequestDeviceStatus status{};
    wgpu::Device device = nullptr;
    std::string message;
};

struct PopRequest {
    bool done = false;
    wgpu::PopErrorScopeStatus status{};
    wgpu::ErrorType type{};
    std::string message;
};

// Runs the instance's events until the callback sets `done`, which is a reference for that reason.
// It returns only then, so a request record on the caller's stack outlives the callback that
// writes to it. The flag is tested again before sleeping, to skip the pause once the answer is
// there.
void wait_instance(const wgpu::Api& a, wgpu::Instance instance, const bool& done) {
    while (!done) {
        a.instanceProcessEvents(instance);
        if (!done) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace

// `sysconf` gives -1 when it cannot answer, and that becomes 0 here. The factors are widened
// before multiplying: 4194304 pages of 4096 bytes are 16 GiB, too much for a 32-bit long.
uint64_t physical_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

GpuMemoryConfig detect_gpu_memory(const wgpu::Limits& adapter_limits, uint64_t kv_cache_reserved_mb,
                                  uint64_t physical_memory) {
    GpuMemoryConfig c;
    // Three quarters of the physical memory, rounded down, without the overflow that multiplying
    // by 3 first could cause. For 10 bytes: 10 / 4 · 3 = 6, plus 2 · 3 / 4 = 1, gives 7.
    c.detected_vram = physical_memory / 4 * 3 + (physical_memory % 4) * 3 / 4;
    c.max_buffer_size = adapter_limits.maxBufferSize;
    // Mebibytes to bytes: 512 becomes 536870912.
    c.kv_cache_reserved = kv_cache_reserved_mb << 20;
    c.max_texture_dimension_2d = adapter_limits.maxTextureDimension2D;
    c.max_storage_buffer_binding_size = adapter_limits.maxStorageBufferBindingSize;
    VEMRIX_DEBUG(kContextLogTarget, "adapter limits: max_buffer={:.2f}GB, max_binding={:.2f}GB",
                 c.max_buffer_size / kGiB, c.max_storage_buffer_binding_size / kGiB);
    VEMRIX_INFO(kContextLogTarget, "detected vram: {:.2f}GB", *c.detected_vram / kGiB);
    return c;
}

void log_gpu_memory_config(const GpuMemoryConfig& c) {
    VEMRIX_DEBUG(kContextLogTarget,
                 "gpu memory: max_buffer={:.2f}GB, max_binding={:.2f}GB, kv_reserved={:.2f}GB",
                 c.max_buffer_size / kGiB, c.max_storage_buffer_binding_size / kGiB,
                 c.kv_cache_reserved / kGiB);
    if (c.detected_vram)
        VEMRIX_DEBUG(kContextLogTarget, "available vram: {:.2f}GB", *c.detected_vram / kGiB);
}

// Returns whether it warned. An unknown memory size counts as no problem, and so does one exactly
// equal to the reservation.
bool warn_if_vram_below_reservation(const GpuMemoryConfig& c) {
    if (!c.detected_vram || *c.detected_vram >= c.kv_cache_reserved) return false;
    VEMRIX_WARN(kContextLogTarget,
                "available vram ({:.2f}GB) less than kv cache reservation ({:.2f}GB)",
                *c.detected_vram / kGiB, c.kv_cache_reserved / kGiB);
    return true;
}

GlobalUniforms create_global_uniforms(wgpu::Device device, const wgpu::Limits& device_limits,
                                      uint64_t size, std::string label) {
    GlobalUniforms g;
    // WebGPU requires uniform binding offsets to be multiples of this value, so it is kept beside
    // the running offset, which starts at 0.
    g.alignment = device_limits.minUniformBufferOffsetAlignment;
    // The label's characters are read here, so the string may be moved into the result only
    // afterwards.
    g.buffer = create_raw_buffer(device, label.c_str(), size,
                                 wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst);
    g.label = std::move(label);
    g.size = size;
    g.offset = 0;
    return g;
}

// Creates a buffer without an error scope or a wait, which lets `create` use it while the context
// is still being set up. With initial contents the buffer is mapped from the start and filled
// directly, with no queue write. `initial_size` must not exceed the rounded size. A failure shows
// as an empty reference or goes to the device's error handling.
wgpu::BufferRef create_raw_buffer(wgpu::Device device, const char* label, uint64_t size,
                                  wgpu::Flags usage, const void* initial_contents,
                                  size_t initial_size) {
    const wgpu::Api& a = wgpu::api();
    wgpu::BufferDescriptor d{};
    d.label = wgpu::sv(label);
    d.usage = usage;
    // WebGPU demands a multiple of 4 for a buffer mapped at creation. Six bytes of contents thus
    // get an 8-byte buffer; without contents the size is passed on as given.
    d.size = initial_contents != nullptr ? round_up4(size) : size;
    d.mappedAtCreation = initial_contents != nullptr ? 1u : 0u;
    auto buf = wgpu::BufferRef::adopt(a.deviceCreateBuffer(device, &d));
    if (buf && initial_contents != nullptr) {
        void* dst = a.bufferGetMappedRange(buf.get(), 0, static_cast<size_t>(d.size));
        if (dst != nullptr) {
            // Cleared first, so the bytes past `initial_size` hold zeros: the last two in the case
            // of 6 bytes in 8.
            std::memset(dst, 0, static_cast<size_t>(d.size));
            if (initial_size > 0) std::memcpy(dst, initial_contents, initial_size);
            count_gpu_upload(initial_size);
        }
        // Needed even if no range was obtained, since the queue cannot use a buffer that is still
        // mapped.
        a.bufferUnmap(buf.get());
    }
    return buf;
}

// Reads a decimal byte count with an optional K, M or G in either case, in powers of 1024: "64M"
// gives 67108864. Signs, spaces, fractions and a second suffix letter yield no value.
std::optional<uint64_t> parse_binding_size(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t scale = 1;
    const char last = text.back();
    if (last == 'K' || last == 'k') scale = uint64_t{1} << 10;
    if (last == 'M' || last == 'm') scale = uint64_t{1} << 20;
    if (last == 'G' || last == 'g') scale = uint64_t{1} << 30;
    if (scale != 1) text.remove_suffix(1);
    // A lone suffix such as "K" ends up empty here. The limit of 12 digits keeps `v` below 10^12
    // while it is summed up.
    if (text.empty() || text.size() > 12) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v * scale;
}

// Blocks until adapter and device have answered. From the allocation of `ctx` on, an early return
// drops the only reference, and the destructor releases whatever had been acquired by then.
Result<std::shared_ptr<WgpuContext>> WgpuContext::create(GpuContextOptions options) {
    auto lib = wgpu::library();
    if (!lib.ok()) return unavailable(lib.error().to_string());
    const wgpu::Api& a = (*lib)->api;
    const wgpu::VulkanProbe& vulkan = wgpu::vulkan_probe();
    // Asked before any instance is made, so a machine without a Vulkan device fails early with the
    // probe's own reason.
    if (!vulkan.has_device) return unavailable(vulkan.reason);

    const uint64_t reservation_mb = kKvCacheReservationMb;
    std::shared_ptr<WgpuContext> ctx(new WgpuContext());

    wgpu::InstanceDescriptor idesc{};
    ctx->instance_ = wgpu::InstanceRef::adopt(a.createInstance(&idesc));
    if (!ctx->instance_)
        return unavailable(fmt::format("the WebGPU library '{}' could not create an instance",
                                       (*lib)->path));

    wgpu::RequestAdapterOptions opts{};
    opts.featureLevel = wgpu::FeatureLevel::Core;
    opts.powerPreference = wgpu::PowerPreference::HighPerformance;
    // Vulkan, which the probe found: other back ends offer compatibility
    // adapters whose limits the kernels exceed.
    opts.backendType = wgpu::BackendType::Vulkan;
    // The callback reaches this record through userdata1. Its mode allows it to run inside event
    // processing, which `wait_instance` performs, so both happen before the record goes out of
    // scope.
    AdapterRequest areq;
    wgpu::RequestAdapterCallbackInfo acb{};
    acb.mode = wgpu::CallbackMode::AllowProcessEvents;
    acb.callback = [](wgpu::RequestAdapterStatus status, wgpu::Adapter adapter,
                      wgpu::StringView message, void* u1, void*) {
        auto* r = static_cast<AdapterRequest*>(u1);
        r->status = status;
        r->adapter = adapter;
        r->message = wgpu_text(message);
        r->done = true;
    };
    acb.userdata1 = &areq;
    a.instanceRequestAdapter(ctx->instance_.get(), &opts, acb);
    wait_instance(a, ctx->instance_.get(), areq.done);
    // Both conditions are needed: success without a handle is as useless as a failure. A handle
    // that came with a failure is not yet owned by any reference and is released by hand.
    if (areq.status != wgpu::RequestAdapterStatus::Success || areq.adapter == nullptr) {
        if (areq.adapter != nullptr) a.adapterRelease(areq.adapter);
        return unavailable(fmt::format(
            "the Vulkan driver offered no adapter to the WebGPU library '{}' ({})", (*lib)->path,
            areq.message.empty() ? "no adapter" : areq.message));
    }
    ctx->adapter_ = wgpu::AdapterRef::adopt(areq.adapter);

    wgpu::AdapterInfo info{};
    // The name only serves messages, so failing to get it is no error and leaves it empty. The
    // strings belong to the API, hence the copy before the members are freed.
    if (a.adapterGetInfo(ctx->adapter_.get(), &info) == wgpu::Status::Success) {
        ctx->adapter_name_ = wgpu_text(info.device);
        a.adapterInfoFreeMembers(info);
    }

    if (a.adapterGetLimits(ctx->adapter_.get(), &ctx->adapter_limits_) != wgpu::Status::Success)
        return Error("GPU unavailable: the adapter's limits could not be read");
    const wgpu::Limits& al = ctx->adapter_limits_;
    VEMRIX_INFO(kContextLogTarget,
                "Adapter reported limits: max_storage_buffer_binding_size={} ({}MB), "
                "max_buffer_size={} ({}GB)",
                al.maxStorageBufferBindingSize, al.maxStorageBufferBindingSize / kMiB,
                al.maxBufferSize, al.maxBufferSize / kGiB);

    ctx->memory_ = detect_gpu_memory(al, reservation_mb, physical_memory_bytes());
    log_gpu_memory_config(ctx->memory_);
    warn_if_vram_below_reservation(ctx->memory_);

    // The adapter's own limits, with the workgroup sizes the kernels need and
    // the larger storage-binding and buffer sizes it offers.
    wgpu::Limits required = al;
    // The copied struct may carry the chain pointer of the limits query, which has no place in a
    // request.
    required.nextInChain = nullptr;
    // Requested whatever the adapter reported. WebGPU refuses a device when a requested limit
    // exceeds the adapter's, so weaker hardware fails at the device request and not later in a
    // kernel.
    required.maxComputeInvocationsPerWorkgroup = 1024;
    required.maxComputeWorkgroupSizeX = 1024;
    required.maxComputeWorkgroupSizeY = 1024;
    required.maxTextureDimension2D = ctx->memory_.max_texture_dimension_2d;
    required.maxStorageBufferBindingSize = ctx->memory_.max_storage_buffer_binding_size;
    required.maxBufferSize = ctx->memory_.max_buffer_size;

    // Timestamps are optional: the profiler is off when the adapter lacks
    // them. Implicit device synchronization (when offered) makes uploads and
    // readbacks on other threads safe while a frame records.
    const bool timestamps =
        a.adapterHasFeature(ctx->adapter_.get(), wgpu::FeatureName::TimestampQuery) != 0;
    // Naming a feature the adapter lacks would make the whole request fail, so each is added after
    // its own test.
    std::vector<wgpu::FeatureName> features;
    if (timestamps) features.push_back(wgpu::FeatureName::TimestampQuery);
    if (a.adapterHasFeature(ctx->adapter_.get(),
                            wgpu::FeatureName::ImplicitDeviceSynchronization) != 0)
        features.push_back(wgpu::FeatureName::ImplicitDeviceSynchronization);

    wgpu::DeviceDescriptor dd{};
    dd.label = wgpu::sv("transformer_gpu");
    dd.requiredFeatureCount = features.size();
    dd.requiredFeatures = features.empty() ? nullptr : features.data();
    dd.requiredLimits = &required;
    dd.defaultQueue.label = wgpu::sv("transformer_gpu queue");
    // The loss may be reported at any moment, not just while events are processed, so the handler
    // must not rely on a particular thread or on context state.
    dd.deviceLostCallbackInfo.mode = wgpu::CallbackMode::AllowSpontaneous;
    dd.deviceLostCallbackInfo.callback = &on_device_lost;
    dd.uncapturedErrorCallbackInfo.callback = &on_uncaptured_error;

    DeviceRequest dreq;
    wgpu::RequestDeviceCallbackInfo dcb{};
    dcb.mode = wgpu::CallbackMode::AllowProcessEvents;
    dcb.callback = [](wgpu::RequestDeviceStatus status, wgpu::Device device,
                      wgpu::StringView message, void* u1, void*) {
        auto* r = static_cast<DeviceRequest*>(u1);
        r->status = status;
        r->device = device;
        r->message = wgpu_text(message);
        r->done = true;
    };
    dcb.userdata1 = &dreq;
    a.adapterRequestDevice(ctx->adapter_.get(), &dd, dcb);
    wait_instance(a, ctx->instance_.get(), dreq.done);
    // Same rule as for the adapter: a device handle delivered with a failure has no owner yet and
    // is released here.
    if (dreq.status != wgpu::RequestDeviceStatus::Success || dreq.device == nullptr) {
        if (dreq.device != nullptr) a.deviceRelease(dreq.device);
        return unavailable(fmt::format("the adapter '{}' refused a device: {}",
                                       ctx->adapter_name_, dreq.message));
    }
    ctx->device_ = wgpu::DeviceRef::adopt(dreq.device);
    ctx->queue_ = wgpu::QueueRef::adopt(a.deviceGetQueue(ctx->device_.get()));
    if (a.deviceGetLimits(ctx->device_.get(), &ctx->device_limits_) != wgpu::Status::Success)
        return Error("GPU unavailable: the device's limits could not be read");

    VEMRIX_INFO(kContextLogTarget, "device initialized: max_buffer={}GB, max_binding={}GB",
                static_cast<float>(ctx->memory_.max_buffer_size / kGiB),
                static_cast<float>(ctx->memory_.max_storage_buffer_binding_size / kGiB));

    // Starts at what the device granted; the cap below can lower it but not raise it.
    ctx->binding_limit_ = ctx->device_limits_.maxStorageBufferBindingSize;
    uint64_t cap = options.max_storage_binding;
    // An explicit option wins; the environment is read only when the option is 0. Text that does
    // not parse is reported and then treated as no cap.
    if (cap == 0) {
        if (const char* env = std::getenv("VEMRIX_GPU_MAX_STORAGE_BINDING")) {
            const auto parsed = parse_binding_size(env);
            if (!parsed)
                VEMRIX_WARN(kContextLogTarget,
                            "ignoring VEMRIX_GPU_MAX_STORAGE_BINDING='{}': not a byte count", env);
            cap = parsed.value_or(0);
        }
    }
    // Bindings are planned in whole 256-byte steps (the offset alignment of
    // row ranges), so a cap is rounded down to one, and at least one.
    cap = cap / 256 * 256;
    // After rounding, a cap of 1000 counts as 768. One at or above the device's limit changes
    // nothing.
    if (cap != 0 && cap < ctx->binding_limit_) {
        VEMRIX_INFO(kContextLogTarget, "storage bindings capped at {} bytes (device: {})", cap,
                    ctx->binding_limit_);
        ctx->binding_limit_ = std::max<uint64_t>(cap, 256);
    }
    // Set before anything here can run a timed wait, as `wait_until_for` measures against it.
    ctx->set_readback_timeout(options.readback_timeout);
    // A frame may aim for at most an eighth of the readback timeout: with a timeout of 8 seconds,
    // a longer target is cut to 1 second.
    ctx->pacer_ = std::make_unique<GpuFramePacer>(
        std::min(options.frame_time_target, options.readback_timeout / 8));
    // Takes the pacer and the queue, so both have to exist by now.
    ctx->submissions_ = std::make_unique<GpuSubmissions>(ctx->queue(), *ctx->pacer_);
    ctx->fence_source_ = create_raw_buffer(ctx->device_.get(), "queue fence source", 4,
                                           wgpu::BufferUsage::CopySrc | wgpu::BufferUsage::Storage);

    // Without timestamp support the profiler stays in its default state.
    if (timestamps) ctx->profiler_ = GpuProfiler::create(ctx->device_.get(), kProfilerQueries);
    ctx->global_uniforms_ = create_global_uniforms(ctx->device_.get(), ctx->device_limits_,
                                                   kGlobalUniformBytes, "global_uniforms");
    return ctx;
}

// Releases in reverse order of creation, and also has to cope with a context that `create`
// abandoned halfway, where later members are still empty.
WgpuContext::~WgpuContext() {
    // The pool's buffers go before the device they belong to.
    pool_.reset();
    fence_source_.reset();
    global_uniforms_.buffer.reset();
    profiler_ = GpuProfiler();
    // Queue, device and adapter go before the instance they were obtained from.
    queue_.reset();
    device_.reset();
    adapter_.reset();
    // One last round of events lets callbacks that became ready through the releases above run
    // while the instance still exists. The test covers a context whose instance was never created.
    if (instance_) wgpu::api().instanceProcessEvents(instance_.get());
    instance_.reset();
    // The driver frees the device's objects (and, on a software driver, its
    // memory) into the C library's heap: hand the free part back.
    trim_c_library_heap();
}

// Reports what the device was granted, not what the adapter offers: the feature is requested in
// `create` only if available.
bool WgpuContext::is_thread_safe() const {
    return wgpu::api().deviceHasFeature(device_.get(),
                                        wgpu::FeatureName::ImplicitDeviceSynchronization) != 0;
}

void WgpuContext::log_memory_usage() const {
    uint64_t n = allocated_bytes();
    VEMRIX_INFO(kContextLogTarget, "gpu memory: {:.2f}MB allocated", n / kMiB);
    // A detected size of 0 is possible when the system gave no answer, and would be the divisor
    // here. With 12 GiB detected, 3 GiB in use print as 25.0%.
    if (memory_.detected_vram && *memory_.detected_vram > 0)
        VEMRIX_INFO(kContextLogTarget, "vram usage: {:.1f}%",
                    static_cast<double>(n) / static_cast<double>(*memory_.detected_vram) * 100.0);
}

// Creates the pool on first use, under the lock, so concurrent callers get the same one. The pool
// receives a weak pointer, because context and pool holding each other by shared pointers would
// never be freed. `weak_from_this` relies on the context being held by a shared pointer, as
// `create` arranges.
std::shared_ptr<SharedInferencePool> WgpuContext::inference_pool() {
    std::lock_guard<std::mutex> g(pool_mu_);
    if (!pool_) {
        VEMRIX_DEBUG(kContextLogTarget, "creating shared inference pool");
        pool_ = std::make_shared<SharedInferencePool>(weak_from_this());
    }
    return pool_;
}

bool WgpuContext::has_inference_pool() const {
    std::lock_guard<std::mutex> g(pool_mu_);
    return pool_ != nullptr;
}

void WgpuContext::process_events() const { wgpu::api().instanceProcessEvents(instance_.get()); }

// Polls without a deadline. Events are processed before each test, because `done` usually depends
// on a callback that runs there.
void WgpuContext::wait_until(const std::function<bool()>& done) const {
    while (true) {
        process_events();
        if (done()) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Like `wait_until`, but gives up and returns false after the readback timeout. The condition is
// tested before the clock, so work that finishes right at the deadline still counts, and even a
// zero timeout gets one try.
bool WgpuContext::wait_until_for(const std::function<bool()>& done) const {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        process_events();
        if (done()) return true;
        if (std::chrono::steady_clock::now() - start >= readback_timeout()) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Opens two nested scopes, because a WebGPU scope catches one kind of error. Errors caught here no
// longer reach `on_uncaptured_error`. Every call must be followed by one `pop_error_scopes`, or
// the device's scope stack falls out of step.
void WgpuContext::push_error_scopes() const {
    const wgpu::Api& a = wgpu::api();
    a.devicePushErrorScope(device_.get(), wgpu::ErrorFilter::OutOfMemory);
    a.devicePushErrorScope(device_.get(), wgpu::ErrorFilter::Validation);
}

// Closes both scopes and waits for their answers. Scopes come off in reverse order, so the first
// record receives the validation result and the second the out-of-memory one. If both hold an
// error, the validation error is returned.
Status WgpuContext::pop_error_scopes() const {
    const wgpu::Api& a = wgpu::api();
    // The records are shared with the callbacks, which may still come after
    // a wait that ran out of time.
    using PopPair = std::array<PopRequest, 2>;
    auto shared = std::make_shared<PopPair>();
    for (PopRequest& r : *shared) {
        wgpu::PopErrorScopeCallbackInfo cb{};
        cb.mode = wgpu::CallbackMode::AllowProcessEvents;
        cb.callback = [](wgpu::PopErrorScopeStatus status, wgpu::ErrorType type,
                         wgpu::StringView message, void* u1, void* u2) {
            // Takes over the heap-allocated reference made for this callback and frees it on
            // leaving, after the last write to the record. Until then it keeps the pair alive,
            // even if the waiting function has returned.
            std::unique_ptr<std::shared_ptr<PopPair>> keep(
                static_cast<std::shared_ptr<PopPair>*>(u2));
            auto* p = static_cast<PopRequest*>(u1);
            p->status = status;
            p->type = type;
            p->message = wgpu_text(message);
            p->done = true;
        };
        cb.userdata1 = &r;
        // The C interface carries only raw pointers, so the shared reference travels in an
        // allocation of its own, one per callback.
        cb.userdata2 = new std::shared_ptr<PopPair>(shared);
        a.devicePopErrorScope(device_.get(), cb);
    }
    const PopPair& reqs = *shared;
    const auto start = std::chrono::steady_clock::now();
    if (!wait_until_for([&] { return reqs[0].done && reqs[1].done; })) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start);
        // The submissions are told as well; the empty record stands in since this wait is for no
        // particular submission.
        submissions_->timed_out(GpuSubmission{});
        return GpuTimeoutError{"pop_error_scope", elapsed, readback_timeout()}.to_error();
    }
    for (const PopRequest& r : reqs) {
        // A failed pop says nothing about the work inside the scope, so it counts as an error and
        // not as success.
        if (r.status != wgpu::PopErrorScopeStatus::Success)
            return make_error("GPU error scope could not be read: {}", r.message);
        switch (r.type) {
            case wgpu::ErrorType::NoError:
                break;
            case wgpu::ErrorType::Validation:
                return make_error("GPU validation error: {}", r.message);
            case wgpu::ErrorType::OutOfMemory:
                return make_error("GPU out of memory: {}", r.message);
            default:
                return make_error("GPU error: {}", r.message);
        }
    }
    return ok_status();
}

// Creates a buffer and waits to learn whether it worked. WebGPU can return a usable-looking handle
// for a buffer that failed, so the scopes around the call, and not the handle, give the verdict.
// On an error the reference held here releases the buffer. The wait makes this slower than
// `create_raw_buffer`.
Result<wgpu::BufferRef> WgpuContext::create_buffer(const char* label, uint64_t size,
                                                   wgpu::Flags usage, const void* initial_contents,
                                                   size_t initial_size) {
    push_error_scopes();
    wgpu::BufferRef buf =
        create_raw_buffer(device_.get(), label, size, usage, initial_contents, initial_size);
    Status st = pop_error_scopes();
    if (!st.ok())
        return st.error().context(
            fmt::format("creating buffer '{}' of {} bytes failed", label, size));
    // Covers a null handle that came without a reported error.
    if (!buf) return make_error("creating buffer '{}' of {} bytes failed", label, size);
    return buf;
}

// Total for the process, over all contexts. Relaxed order suffices for a plain count that guards
// no other data.
uint64_t WgpuContext::uncaptured_error_count() {
    return g_uncaptured_errors.load(std::memory_order_relaxed);
}

}  // namespace vemrix

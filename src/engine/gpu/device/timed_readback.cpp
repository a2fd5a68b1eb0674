/*
 * Reads staging buffers back to the CPU within a time limit and builds queue fences on the same
 * path. request_map_read hands a Sender to the map callback and returns the Receiver;
 * wait_for_map_read then drives the device's events and polls that Receiver until an outcome, a
 * closed channel or the limit ends the wait. Both ends share one mutex-guarded State, so either
 * may go away first. A fence is a tiny copy read back this way for its completion alone, and
 * settle_left_work uses one to wait out work that an earlier time-out left running.
 */
#include "engine/gpu/device/timed_readback.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/base/error.h"
#include "engine/base/log.h"
#include "engine/gpu/device/traffic.h"

namespace vemrix {

namespace {

// Whole seconds and the remainder are converted apart, so 1.5s becomes 1 + 500000000 / 1e9.
double seconds(std::chrono::nanoseconds d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}

const char* map_status_name(wgpu::MapAsyncStatus s) {
    switch (s) {
        case wgpu::MapAsyncStatus::Success:
            return "Success";
        case wgpu::MapAsyncStatus::CallbackCancelled:
            return "CallbackCancelled";
        case wgpu::MapAsyncStatus::Error:
            return "Error";
        case wgpu::MapAsyncStatus::Aborted:
            return "Aborted";
    }
    return "Unknown";
}

}  // namespace

std::string GpuTimeoutError::to_string() const {
    return fmt::format("GPU operation '{}' timed out after {:.2f}s (limit: {:.2f}s)", operation,
                       seconds(elapsed), seconds(timeout));
}

std::string GpuTimeoutError::debug_string() const {
    return fmt::format("GpuTimeoutError {{ operation: \"{}\", elapsed: {}s, timeout: {}s }}",
                       operation, seconds(elapsed), seconds(timeout));
}

MapChannel::Sender::~Sender() {
    // A moved-from Sender has no state, so moving one around doesn't close the channel; the
    // instance that still holds the state does.
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->mu);
    s_->sender_closed = true;
    s_->cv.notify_all();
}

bool MapChannel::Sender::send(MapOutcome outcome) {
    if (!s_) return false;
    const bool success = outcome.status == wgpu::MapAsyncStatus::Success;
    // Copied out now because outcome is moved into the shared state before the time is needed.
    const auto at = outcome.at;
    {
        std::lock_guard<std::mutex> g(s_->mu);
        if (s_->receiver_dropped) {
            // The waiter gave up: the outcome is taken back and dropped.
            s_->discarded = true;
            return false;
        }
        s_->outcome = std::move(outcome);
        s_->cv.notify_all();
    }
    // Reported after the channel's mutex is released, so the submission tracking never runs under
    // it. A failed map or a departed receiver reports nothing here.
    if (success) GpuSubmissions::seen(submission_, at);
    return true;
}

MapChannel::Receiver::~Receiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->mu);
    // Set under the same mutex that send takes, so a racing send either stores its outcome before
    // this or sees the flag and discards it.
    s_->receiver_dropped = true;
}

std::optional<MapOutcome> MapChannel::Receiver::try_take() {
    std::lock_guard<std::mutex> g(s_->mu);
    std::optional<MapOutcome> out = std::move(s_->outcome);
    // Moving from an optional leaves it engaged, so without this reset a second call would return
    // a hollow outcome and closed() would stay false.
    s_->outcome.reset();
    return out;
}

bool MapChannel::Receiver::closed() const {
    std::lock_guard<std::mutex> g(s_->mu);
    // A sender normally goes away right after sending, so an outcome still waiting to be taken
    // takes precedence over the closed flag.
    return s_->sender_closed && !s_->outcome;
}

std::pair<MapChannel::Sender, MapChannel::Receiver> MapChannel::create(GpuSubmission submission) {
    auto s = std::make_shared<State>();
    return {Sender(s, std::move(submission)), Receiver(s)};
}

void readback_map_callback(wgpu::MapAsyncStatus status, wgpu::StringView message, void* userdata1,
                           void*) {
    // Owning the sender here frees it on return, which closes the channel after the send.
    std::unique_ptr<MapChannel::Sender> sender(static_cast<MapChannel::Sender*>(userdata1));
    if (!sender) return;
    MapOutcome outcome;
    outcome.status = status;
    outcome.at = std::chrono::steady_clock::now();
    // The text is copied because the view is only valid during the callback. A length of kStrlen
    // marks a null-terminated string rather than a counted one.
    if (message.data != nullptr)
        outcome.message = message.length == wgpu::kStrlen
                              ? std::string(message.data)
                              : std::string(message.data, message.length);
    sender->send(std::move(outcome));
}

Error wrap_buffer_mapping_error(const MapOutcome& outcome) {
    if (outcome.message.empty())
        return make_error("buffer mapping failed: {}", map_status_name(outcome.status));
    return make_error("buffer mapping failed: {} ({})", map_status_name(outcome.status),
                      outcome.message);
}

namespace {
std::atomic<bool> g_readback_stall{false};
}  // namespace

void set_readback_stall_for_testing(bool stall) {
    g_readback_stall.store(stall, std::memory_order_relaxed);
}

MapChannel::Receiver request_map_read(wgpu::Buffer staging, uint64_t size,
                                      const GpuSubmission& submission) {
    if (size == 0) invariant_stop("cannot map an empty buffer range");
    auto [sender, receiver] = MapChannel::create(submission);
    // Destroying the sender here would close the channel and end the wait with that error at once;
    // parking it in a static list lets the wait reach its time limit instead.
    if (g_readback_stall.load(std::memory_order_relaxed)) {
        // The sender is kept alive with the channel state, never sending.
        auto* kept = new MapChannel::Sender(std::move(sender));
        static std::mutex mu;
        static std::vector<std::unique_ptr<MapChannel::Sender>> stalled;
        std::lock_guard<std::mutex> g(mu);
        stalled.emplace_back(kept);
        return std::move(receiver);
    }
    wgpu::BufferMapCallbackInfo cb{};
    cb.mode = wgpu::CallbackMode::AllowProcessEvents;
    cb.callback = &readback_map_callback;
    // Ownership passes to the callback through the raw pointer. With AllowProcessEvents the
    // callback needs someone to process events, which is why the waiting loop does so on every
    // pass.
    cb.userdata1 = new MapChannel::Sender(std::move(sender));
    wgpu::api().bufferMapAsync(staging, wgpu::MapMode::Read, 0, static_cast<size_t>(size), cb);
    // A structured binding isn't moved from implicitly on return, and Receiver can't be copied.
    return std::move(receiver);
}

Result<std::vector<uint8_t>> wait_for_map_read(WgpuContext& ctx, MapChannel::Receiver receiver,
                                               wgpu::Buffer staging, uint64_t size,
                                               const TimedReadbackOptions& options,
                                               GpuTimeoutError* timed_out,
                                               const GpuSubmission& submission) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        ctx.process_events();
        // The outcome is looked at before the closed flag and the clock, so a result that arrives
        // in the last poll still counts, and even a zero timeout gets one poll.
        if (auto outcome = receiver.try_take()) {
            if (outcome->status != wgpu::MapAsyncStatus::Success)
                return wrap_buffer_mapping_error(*outcome);
            const wgpu::Api& a = wgpu::api();
            const void* src = a.bufferGetConstMappedRange(staging, 0, static_cast<size_t>(size));
            if (src == nullptr) {
                a.bufferUnmap(staging);
                return Error("buffer mapping failed: no mapped range");
            }
            std::vector<uint8_t> out(static_cast<size_t>(size));
            // The copy must come before the unmap, which invalidates src.
            std::memcpy(out.data(), src, out.size());
            count_gpu_read_back(out.size());
            a.bufferUnmap(staging);
            // Passes the time the callback ran, not the present, so the polling delay and the copy
            // above don't count towards the submission's end.
            ctx.submissions().finished(submission, outcome->at);
            return out;
        }
        if (receiver.closed()) return Error("buffer mapping channel closed unexpectedly");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Checked once per pass, so the reported elapsed time can exceed the limit by about a poll
        // interval or more. On return the by-value receiver is destroyed, which makes a late
        // callback discard its outcome.
        if (elapsed >= options.timeout) {
            GpuTimeoutError e{"buffer_map_read",
                              std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                              options.timeout};
            if (timed_out != nullptr) *timed_out = e;
            // The work goes on without a waiter: the next call settles it.
            ctx.submissions().timed_out(submission);
            return e.to_error();
        }
        std::this_thread::sleep_for(options.poll_interval);
    }
}

Result<std::vector<uint8_t>> read_buffer_with_timeout(WgpuContext& ctx, wgpu::Buffer staging,
                                                      uint64_t size,
                                                      const TimedReadbackOptions& options,
                                                      GpuTimeoutError* timed_out,
                                                      const GpuSubmission& submission) {
    MapChannel::Receiver rx = request_map_read(staging, size, submission);
    return wait_for_map_read(ctx, std::move(rx), staging, size, options, timed_out, submission);
}

Status wait_for_queue(WgpuContext& ctx) {
    const wgpu::Api& a = wgpu::api();
    wgpu::CommandEncoderDescriptor d{};
    d.label = wgpu::sv("queue fence encoder");
    auto enc = wgpu::CommandEncoderRef::adopt(a.deviceCreateCommandEncoder(ctx.device(), &d));
    // This local reference keeps the staging buffer alive until the wait below has returned.
    wgpu::BufferRef staging = record_fence_copy(ctx, enc.get());
    auto cmd = wgpu::CommandBufferRef::adopt(a.commandEncoderFinish(enc.get(), nullptr));
    return wait_for_fence(ctx, staging.get(), ctx.submissions().submit(cmd.get()));
}

wgpu::BufferRef record_fence_copy(WgpuContext& ctx, wgpu::CommandEncoder encoder) {
    wgpu::BufferRef staging = create_raw_buffer(
        ctx.device(), "queue fence", 4, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst);
    wgpu::api().commandEncoderCopyBufferToBuffer(encoder, ctx.fence_source(), 0, staging.get(), 0,
                                                 4);
    return staging;
}

Status wait_for_fence(WgpuContext& ctx, wgpu::Buffer fence, const GpuSubmission& submission) {
    TimedReadbackOptions limits;
    limits.timeout = ctx.readback_timeout();
    // The bytes carry no meaning; that the copy could be mapped is the signal. No time-out record
    // is requested, since the error itself carries one as its detail.
    VEMRIX_TRY(std::vector<uint8_t> bytes,
               read_buffer_with_timeout(ctx, fence, 4, limits, nullptr, submission));
    (void)bytes;
    return ok_status();
}

Status settle_left_work(WgpuContext& ctx) {
    if (!ctx.submissions().has_left_work()) return ok_status();
    const auto start = std::chrono::steady_clock::now();
    // A fence after everything submitted so far: once it has run, so has the
    // work that was left.
    Status st = wait_for_queue(ctx);
    if (st.ok()) {
        VEMRIX_DEBUG(kContextLogTarget, "work left by a timed-out call finished {:.3f}s later",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return ok_status();
    }
    // A time-out is reworded to say that earlier work is holding the device; other errors pass
    // through unchanged. The fence's own wait has by then reported its submission as timed out.
    if (st.error().detail<GpuTimeoutError>() == nullptr) return st;
    return make_error(
        "GPU device still busy: work of an earlier call that ran out of time has not finished "
        "after {:.2f}s more (limit: {:.2f}s); try again later",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
        std::chrono::duration<double>(ctx.readback_timeout()).count());
}

}  // namespace vemrix

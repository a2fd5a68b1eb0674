// Waiting for the GPU with a time limit. Reading a staging buffer back: the
// map request's callback sends its outcome (and the moment it came) once
// over a one-shot channel; the waiting side polls the device without
// blocking, looks at the channel between polls and gives up with a
// GpuTimeoutError after the limit. An outcome that arrives after the
// waiting side gave up is discarded safely. Every wait names the submission
// whose copy it maps (GpuSubmission): the wait's end, either way, is that
// submission's (GpuSubmissions::finished or timed_out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/gpu/device/context.h"
#include "engine/gpu/device/submissions.h"

namespace vemrix {

// The error of a GPU operation that exceeded its time limit.
struct GpuTimeoutError {
    std::string operation;  // "buffer_map_read" for a readback
    std::chrono::nanoseconds elapsed{0};
    std::chrono::nanoseconds timeout{0};

    // "GPU operation '{}' timed out after {:.2f}s (limit: {:.2f}s)"
    std::string to_string() const;
    // GpuTimeoutError { operation: "...", elapsed: 1.5s, timeout: 1s }
    std::string debug_string() const;
    // An error value whose message is the display text and which carries
    // this record as its detail (Error::detail<GpuTimeoutError>()).
    Error to_error() const { return Error(to_string()).with_detail(*this); }
};

// Outcome of one map request.
struct MapOutcome {
    wgpu::MapAsyncStatus status = wgpu::MapAsyncStatus::Error;
    std::string message;
    // When the callback came: the copy (and the work before it) had run by then.
    std::chrono::steady_clock::time_point at{};
};

// The one-shot channel between a map callback (sender) and a waiter.
class MapChannel {
  public:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<MapOutcome> outcome;
        bool sender_closed = false;
        bool receiver_dropped = false;
        bool discarded = false;  // an outcome arrived after the receiver left
    };

    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> s, GpuSubmission submission = {})
            : s_(std::move(s)), submission_(std::move(submission)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender();
        // Places the outcome and wakes the waiter; discarded when the
        // receiver is gone. Returns whether the outcome was delivered. A
        // delivered success tells the submission that holds the copy that
        // its end was seen (GpuSubmissions::seen).
        bool send(MapOutcome outcome);

      private:
        std::shared_ptr<State> s_;
        GpuSubmission submission_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver();
        // The outcome when it has arrived (taken once).
        std::optional<MapOutcome> try_take();
        // The sender went away without sending.
        bool closed() const;
        const std::shared_ptr<State>& state() const { return s_; }

      private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> create(GpuSubmission submission = {});
};

// The map callback: userdata1 is a heap-allocated MapChannel::Sender, which
// the callback takes over, sends through once and releases.
void readback_map_callback(wgpu::MapAsyncStatus status, wgpu::StringView message, void* userdata1,
                           void* userdata2);

// "buffer mapping failed: " followed by the mapping error's name (and the
// implementation's message, when it gave one).
Error wrap_buffer_mapping_error(const MapOutcome& outcome);

struct TimedReadbackOptions {
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(1);
};

// Requests a read mapping of bytes 0..size of `staging` (MapRead usage,
// filled by an already submitted copy, in `submission`) and returns the
// receiving end.
MapChannel::Receiver request_map_read(wgpu::Buffer staging, uint64_t size,
                                      const GpuSubmission& submission = {});

// Waits for `receiver` while polling the device every poll interval; on
// success copies the mapped bytes and unmaps, and `submission` (the one
// that copied into `staging`) has finished. Errors: "buffer mapping
// failed: ...", "buffer mapping channel closed unexpectedly", and the
// time-out, whose fields are also stored in `*timed_out` when given; the
// submission's work is then left to the device (for an empty token, all
// work submitted so far).
Result<std::vector<uint8_t>> wait_for_map_read(WgpuContext& ctx, MapChannel::Receiver receiver,
                                               wgpu::Buffer staging, uint64_t size,
                                               const TimedReadbackOptions& options,
                                               GpuTimeoutError* timed_out = nullptr,
                                               const GpuSubmission& submission = {});

// While set, request_map_read records no map request, so every wait runs
// into its time limit (tests of the time-out paths).
void set_readback_stall_for_testing(bool stall);

// request_map_read followed by wait_for_map_read; a zero size stops.
Result<std::vector<uint8_t>> read_buffer_with_timeout(WgpuContext& ctx, wgpu::Buffer staging,
                                                      uint64_t size,
                                                      const TimedReadbackOptions& options = {},
                                                      GpuTimeoutError* timed_out = nullptr,
                                                      const GpuSubmission& submission = {});

// Fences: a 4-byte copy recorded after the work to wait for, into a staging
// buffer of its own; its map completes once everything submitted before it
// has run. `record_fence_copy` records the copy into `encoder`;
// `wait_for_fence` maps it after the encoder's submission (`submission`),
// within the context's readback limit; `wait_for_queue` submits a fence of
// its own and waits for it (everything submitted before has run). Their
// errors are the readback's (a time-out is a GpuTimeoutError
// "buffer_map_read").
wgpu::BufferRef record_fence_copy(WgpuContext& ctx, wgpu::CommandEncoder encoder);
Status wait_for_fence(WgpuContext& ctx, wgpu::Buffer fence, const GpuSubmission& submission);
Status wait_for_queue(WgpuContext& ctx);

// Waits (within the readback limit) until the work timed-out waits on ctx
// left has run; nothing left returns at once. Fails with "GPU device still
// busy: work of an earlier call that ran out of time has not finished after
// ...s more (limit: ...s); try again later" when it has not, or with the
// wait's own error.
Status settle_left_work(WgpuContext& ctx);

}  // namespace vemrix

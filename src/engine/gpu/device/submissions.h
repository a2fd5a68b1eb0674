// The submissions of one context and what became of each. `submit` hands
// the command buffer to the queue and returns its token; a readback or fence
// copied in that submission carries the token, and the wait for it consumes
// it, with one of two outcomes:
// - the work ran: the frame pacer learns its time, from the moment the queue
//   reached it (its submission, or the end of the work before it, whichever
//   came later) to the moment its end was seen (the map callback's moment);
// - the wait ran out of time: the work is left to the device, and the next
//   call settles it first (`settle_left_work`, timed_readback.h) instead of
//   waiting for, or timing out on, work it did not submit.
// So calls on one context from several threads are each paced by their own
// parts, and a time-out marks the work of its own submission only.
//
// The queue runs submissions in order: once any submission is seen finished,
// so is everything submitted before it. The context keeps only that line
// (the latest submission seen finished, the latest one a timed-out wait
// left, the latest one made); everything else travels with the tokens, each
// of which also holds when the end of the submission before it was seen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/gpu/device/frame_pacer.h"
#include "engine/gpu/webgpu/handles.h"

namespace vemrix {

// What one submission holds for the pacer: estimated operations of one kind
// of work (none: it teaches the pacer nothing).
struct GpuPartCost {
    GpuWork kind = GpuWork::Encoder;
    double cost = 0;
};

// The token of one submission. Copies share it: the first wait that ends on
// it (finished or timed out) consumes it, later ones change nothing. An
// empty token stands for no submission in particular.
class GpuSubmission {
  public:
    GpuSubmission() = default;
    bool empty() const { return state_ == nullptr; }
    uint64_t serial() const { return state_ ? state_->serial : 0; }

  private:
    friend class GpuSubmissions;
    struct Line;
    // When the end of a submission was seen (set once, under the line's lock).
    struct End {
        bool seen = false;
        std::chrono::steady_clock::time_point at;
    };
    struct State {
        std::shared_ptr<Line> line;
        uint64_t serial = 0;
        GpuPartCost cost;
        std::chrono::steady_clock::time_point submitted;
        std::shared_ptr<End> end = std::make_shared<End>();
        // The submission before this one: the queue reached this one no
        // earlier than its end.
        std::shared_ptr<const End> previous_end;
        std::atomic<bool> consumed{false};
    };
    std::shared_ptr<State> state_;
};

class GpuSubmissions {
  public:
    using Clock = std::chrono::steady_clock;

    GpuSubmissions(wgpu::Queue queue, GpuFramePacer& pacer);
    GpuSubmissions(const GpuSubmissions&) = delete;
    GpuSubmissions& operator=(const GpuSubmissions&) = delete;

    // Submits one command buffer to the queue and returns its token.
    GpuSubmission submit(wgpu::CommandBuffer commands, GpuPartCost cost = {});

    // The end of `submission` (and of everything before it) was seen at
    // `at`: called from the map callback that saw it, so that the moment is
    // known whichever thread waits for it.
    static void seen(const GpuSubmission& submission, Clock::time_point at);
    // The wait for `submission` saw its end at `at`: the first wait to end
    // on a token with a cost tells the pacer its time.
    void finished(const GpuSubmission& submission, Clock::time_point at);
    // A wait for `submission` ran out of time: its work is left to the
    // device. For an empty token (a wait that belongs to no submission, such
    // as an error scope's) everything submitted so far is left.
    void timed_out(const GpuSubmission& submission);

    // Whether work that a timed-out wait left may still be running.
    bool has_left_work() const;

    // The number of the latest submission (0 before the first).
    uint64_t last_serial() const { return last_serial_.load(std::memory_order_acquire); }

  private:
    wgpu::Queue queue_;
    GpuFramePacer& pacer_;
    std::shared_ptr<GpuSubmission::Line> line_;
    // Held from taking a serial to the end of its queueSubmit, so that the
    // queue runs submissions in the order of their serials.
    std::mutex submit_mu_;
    std::atomic<uint64_t> last_serial_{0};
};

}  // namespace vemrix

#include "engine/gpu/device/submissions.h"

#include <algorithm>
#include <utility>


namespace vemrix {

// The queue's line, shared by the context and its tokens (a map callback may
// come after the context is gone).
struct GpuSubmission::Line {
    std::mutex mu;
    // The latest submission seen finished.
    uint64_t done_serial = 0;
    // The latest submission whose wait ran out of time (0: none).
    uint64_t left_serial = 0;
    // The end of the latest submission.
    std::shared_ptr<const GpuSubmission::End> last_end;
};

GpuSubmissions::GpuSubmissions(wgpu::Queue queue, GpuFramePacer& pacer)
    : queue_(queue), pacer_(pacer), line_(std::make_shared<GpuSubmission::Line>()) {}

GpuSubmission GpuSubmissions::submit(wgpu::CommandBuffer commands, GpuPartCost cost) {
    GpuSubmission s;
    s.state_ = std::make_shared<GpuSubmission::State>();
    s.state_->line = line_;
    s.state_->cost = cost;
    std::lock_guard<std::mutex> g(submit_mu_);
    s.state_->serial = last_serial_.load(std::memory_order_relaxed) + 1;
    {
        std::lock_guard<std::mutex> l(line_->mu);
        s.state_->previous_end = std::exchange(line_->last_end, s.state_->end);
    }
    s.state_->submitted = Clock::now();
    wgpu::api().queueSubmit(queue_, 1, &commands);
    last_serial_.store(s.state_->serial, std::memory_order_release);
    return s;
}

void GpuSubmissions::seen(const GpuSubmission& submission, Clock::time_point at) {
    if (submission.empty()) return;
    GpuSubmission::State& s = *submission.state_;
    GpuSubmission::Line& line = *s.line;
    std::lock_guard<std::mutex> g(line.mu);
    if (s.end->seen) return;
    s.end->seen = true;
    s.end->at = std::max(at, s.submitted);
    if (s.serial > line.done_serial) line.done_serial = s.serial;
}

void GpuSubmissions::finished(const GpuSubmission& submission, Clock::time_point at) {
    if (submission.empty()) return;
    seen(submission, at);
    GpuSubmission::State& s = *submission.state_;
    if (s.consumed.exchange(true) || !(s.cost.cost > 0)) return;
    // The work before this submission, when it was seen ending after this
    // one was submitted, held the queue until then (ends seen in one batch
    // of callbacks may come in either order: the queue's order holds).
    Clock::time_point started = s.submitted, ended;
    {
        std::lock_guard<std::mutex> g(s.line->mu);
        ended = s.end->at;
        const GpuSubmission::End* before = s.previous_end.get();
        if (before != nullptr && before->seen && before->at > started)
            started = std::min(before->at, ended);
    }
    pacer_.record(s.cost.kind, s.cost.cost,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started));
}

void GpuSubmissions::timed_out(const GpuSubmission& submission) {
    uint64_t serial = last_serial();
    if (!submission.empty()) {
        submission.state_->consumed.store(true);
        serial = submission.serial();
    }
    std::lock_guard<std::mutex> g(line_->mu);
    if (serial > line_->done_serial) line_->left_serial = std::max(line_->left_serial, serial);
}

bool GpuSubmissions::has_left_work() const {
    std::lock_guard<std::mutex> g(line_->mu);
    return line_->left_serial > line_->done_serial;
}

}  // namespace vemrix

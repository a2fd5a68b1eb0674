/*
 * Records GPU work into one encoder at a time, submits it in one or more parts, and hands results
 * back through staging copies whose outcome is shared between the frame and the readback. Each
 * submission passes through a single helper that stores its token in the frame and in the
 * readbacks staged since the previous one. Flushing or finishing settles which readbacks hold
 * data, and reading checks that verdict before mapping the staging buffer with the stored token.
 * Finishing or destroying the frame closes the open scope, clears the pool's in-use set and
 * releases the permit.
 */
#include "engine/gpu/device/frame_context.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/gpu/device/timed_readback.h"
#include "engine/gpu/device/traffic.h"

namespace vemrix {

// The count of exceptions in flight is kept so that the destructor can tell an unwinding caller
// from one that forgot to finish.
GpuFrameContext::GpuFrameContext(std::shared_ptr<WgpuContext> context,
                                 SharedInferencePool::Guard guard)
    : context_(std::move(context)),
      guard_(std::move(guard)),
      uncaught_at_start_(std::uncaught_exceptions()),
      thread_(std::this_thread::get_id()) {
    // Opened before the encoder, so that an error in creating the encoder is captured too.
    context_->push_error_scopes();
    scope_open_ = true;
    open_encoder();
}

void GpuFrameContext::open_encoder() {
    wgpu::CommandEncoderDescriptor d{};
    d.label = wgpu::sv("GpuFrameContext Encoder");
    encoder_ = wgpu::CommandEncoderRef::adopt(
        wgpu::api().deviceCreateCommandEncoder(context_->device(), &d));
}

void GpuFrameContext::submit_recorded() {
    const wgpu::Api& a = wgpu::api();
    wgpu::CommandBufferDescriptor d{};
    auto cmd = wgpu::CommandBufferRef::adopt(a.commandEncoderFinish(encoder_.get(), &d));
    encoder_.reset();
    // The cost is zeroed as it is handed over, so work counted before a flush is not counted again
    // in the next submission.
    last_submission_ =
        context_->submissions().submit(cmd.get(), GpuPartCost{kind_, std::exchange(cost_, 0.0)});
    count_gpu_submission();
    // With two readbacks staged before a first submission and one after it, indexes 0 and 1 take
    // the first token and index 2 the second.
    for (; readbacks_submitted_ < readbacks_.size(); ++readbacks_submitted_)
        readbacks_[readbacks_submitted_]->submission = last_submission_;
}

GpuFrameContext::GpuFrameContext(GpuFrameContext&& o) noexcept
    : context_(std::move(o.context_)),
      guard_(std::move(o.guard_)),
      encoder_(std::move(o.encoder_)),
      submitted_(o.submitted_),
      scope_open_(std::exchange(o.scope_open_, false)),
      uncaught_at_start_(o.uncaught_at_start_),
      cost_(o.cost_),
      kind_(o.kind_),
      thread_(o.thread_),
      readbacks_(std::move(o.readbacks_)),
      readbacks_run_(o.readbacks_run_),
      readbacks_submitted_(o.readbacks_submitted_),
      last_submission_(std::move(o.last_submission_)) {
    // A moved-from optional still counts as engaged, so it is emptied here. The source's null
    // context makes its destructor return at once, leaving scope, pool and permit to the new
    // frame.
    o.guard_.reset();
    o.submitted_ = true;
}

GpuFrameContext GpuFrameContext::begin(const std::shared_ptr<WgpuContext>& context) {
    auto pool = context->inference_pool();
    return GpuFrameContext(context, pool->lock());
}

Result<GpuFrameContext> GpuFrameContext::open(const std::shared_ptr<WgpuContext>& context) {
    auto pool = context->inference_pool();
    SharedInferencePool::Guard guard = pool->lock();
    // Runs with the permit already held, so no other frame can submit between settling and
    // opening. On failure the local guard releases the permit on return.
    VEMRIX_TRY_STATUS(settle_left_work(*context));
    return GpuFrameContext(context, std::move(guard));
}

Status GpuFrameContext::flush(std::initializer_list<const GpuTensor*> keep) {
    if (!encoder_) invariant_stop("GpuFrameContext::flush: the frame's command encoder is gone");
    if (std::this_thread::get_id() != thread_)
        invariant_stop("a GPU frame must be flushed on the thread that opened it");
    // Recorded last into the part's own encoder, so its completion shows that everything before it
    // has run.
    wgpu::BufferRef fence = record_fence_copy(*context_, encoder_.get());
    submit_recorded();
    open_encoder();
    Status scope = ok_status();
    // The scope is popped after the submission, so it covers that part, and reopened before any
    // return below, so finish or the destructor still finds one to close.
    if (scope_open_) {
        scope = context_->pop_error_scopes();
        context_->push_error_scopes();
    }
    // A failed wait is returned ahead of a scope error. On either failure the pool's temporaries
    // stay held until the frame is finished or destroyed.
    VEMRIX_TRY_STATUS(wait_for_fence(*context_, fence.get(), last_submission_));
    if (!scope.ok()) {
        // The part ran nothing: readbacks staged in it hold no data.
        Error e = scope.error().context("GPU frame failed");
        // Starts at the first readback not covered by an earlier flush, so results of parts that
        // succeeded keep their state.
        for (size_t i = readbacks_run_; i < readbacks_.size(); ++i) readbacks_[i]->error = e;
        readbacks_run_ = readbacks_.size();
        return e;
    }
    readbacks_run_ = readbacks_.size();
    std::vector<uint64_t> kept;
    for (const GpuTensor* t : keep)
        if (t != nullptr) kept.push_back(t->id());
    guard_->pool().end_frame(kept);
    return ok_status();
}

GpuFrameContext::~GpuFrameContext() {
    if (!context_) return;
    // Stays silent while a newer exception unwinds the stack, since dropping the frame is then
    // expected.
    if (!submitted_ && encoder_ && std::uncaught_exceptions() <= uncaught_at_start_)
        VEMRIX_WARN(kFrameLogTarget, "GpuFrameContext dropped without submission. Work discarded.");
    encoder_.reset();
    if (scope_open_) {
        // Close the scope even for discarded work; its errors go nowhere.
        (void)context_->pop_error_scopes();
        scope_open_ = false;
    }
    // Outcomes are shared with readbacks that may outlive the frame, so each one left pending gets
    // an error, even if its part was flushed.
    for (auto& r : readbacks_)
        if (!r->finished) {
            r->finished = true;
            r->error = Error("the frame that staged this readback was not submitted");
        }
    // The discarded work never runs: its temporaries are free at once.
    if (guard_ && !submitted_) guard_->pool().end_frame();
    guard_.reset();
}

GpuFrameContext::Resources GpuFrameContext::resources() {
    if (!encoder_)
        invariant_stop("GpuFrameContext::resources: the frame's command encoder is gone");
    return Resources{encoder_.get(), guard_->pool()};
}

wgpu::CommandEncoderRef GpuFrameContext::take_encoder() { return std::move(encoder_); }

StagedReadback GpuFrameContext::stage_readback(const GpuTensor& tensor) {
    if (!encoder_)
        invariant_stop("GpuFrameContext::stage_readback: the frame's command encoder is gone");
    StagedReadback r;
    r.context_ = context_;
    r.size_ = tensor.byte_size();
    // The copy is recorded at this point in the encoder, so it sees the tensor as left by the
    // kernels recorded before it, not by later ones.
    r.staging_ = record_staging_copy(*context_, encoder_.get(), tensor.buffer(), r.size_);
    r.shape_ = tensor.shape();
    r.dtype_ = tensor.dtype();
    r.outcome_ = std::make_shared<StagedReadback::Outcome>();
    readbacks_.push_back(r.outcome_);
    return r;
}

StagedReadback GpuFrameContext::stage_fence() {
    if (!encoder_)
        invariant_stop("GpuFrameContext::stage_fence: the frame's command encoder is gone");
    StagedReadback r;
    r.context_ = context_;
    r.size_ = 4;
    r.staging_ = record_fence_copy(*context_, encoder_.get());
    r.shape_ = {1};
    r.dtype_ = DType::U32;
    r.outcome_ = std::make_shared<StagedReadback::Outcome>();
    readbacks_.push_back(r.outcome_);
    return r;
}

Result<ArrayF32> GpuFrameContext::read_back_now(const GpuTensor& tensor) {
    if (!encoder_)
        invariant_stop("GpuFrameContext::read_back_now: the frame's command encoder is gone");
    if (tensor.rank() != 3) invariant_stop("tensor is not rank 3");
    const uint64_t size = tensor.byte_size();
    wgpu::BufferRef staging = record_staging_copy(*context_, encoder_.get(), tensor.buffer(), size);
    // The error scope stays open and the pool's in-use set is untouched, so a device error
    // captured here surfaces at the next flush or finish, and temporaries remain valid.
    submit_recorded();
    open_encoder();
    VEMRIX_TRY(std::vector<uint8_t> bytes,
               map_staging_buffer(*context_, staging.get(), size, last_submission_));
    return bytes_to_array_3d(bytes, tensor.shape());
}

Status GpuFrameContext::finish() {
    if (!context_ || submitted_) invariant_stop("GpuFrameContext::finish called twice");
    if (std::this_thread::get_id() != thread_)
        invariant_stop("a GPU frame must be finished on the thread that opened it");
    // Without an encoder, after it was taken out, nothing is submitted, but the scope, pool and
    // permit are still settled.
    if (encoder_) submit_recorded();
    Status st = ok_status();
    if (scope_open_) {
        scope_open_ = false;
        st = context_->pop_error_scopes();
    }
    guard_->pool().end_frame();
    submitted_ = true;
    // The error scope closed here covers the parts after the last flush.
    for (size_t i = 0; i < readbacks_.size(); ++i) {
        readbacks_[i]->finished = true;
        // With three readbacks and a flush after the second, a failure here marks only index 2.
        if (!st.ok() && i >= readbacks_run_) readbacks_[i]->error = st.error();
    }
    readbacks_.clear();
    readbacks_submitted_ = 0;
    // Released last, because the pool is reached through the guard and must be cleared before
    // another frame can take the permit.
    guard_.reset();
    if (!st.ok()) return st.error().context("GPU frame failed");
    return ok_status();
}

Result<std::vector<uint8_t>> StagedReadback::bytes() const {
    if (!outcome_ || !outcome_->finished)
        return Error("the frame that staged this readback has not finished");
    if (outcome_->error) return *outcome_->error;
    return map_staging_buffer(*context_, staging_.get(), size_, outcome_->submission);
}

Result<ArrayF32> StagedReadback::to_array_3d() const {
    if (shape_.size() != 3) return Error("tensor rank is not 3");
    VEMRIX_TRY(auto b, bytes());
    return bytes_to_array_3d(b, shape_);
}

Result<std::vector<float>> StagedReadback::to_vector_f32() const {
    VEMRIX_TRY(auto b, bytes());
    std::vector<float> out(b.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 4);
    // Drops padding beyond the shape: 16 bytes give four floats, and a shape of {3} keeps three. A
    // buffer shorter than the shape is not extended.
    out.resize(std::min(out.size(), shape_element_count(shape_)));
    return out;
}

}  // namespace vemrix

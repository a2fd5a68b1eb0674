// GpuFrameContext: one frame of GPU work. It holds the context's pool permit
// from creation to `finish`, one command encoder that every kernel records
// into, and an error scope around all of it: `finish` submits once, and a
// validation or out-of-memory error anywhere in the frame becomes its error
// value. A long call ends parts of its frame with `flush` (each submitted
// and waited for, so that no wait covers more than one part) and keeps the
// permit throughout. Every submission carries the estimated work recorded
// into it (`add_cost`) in its token (GpuSubmission), which the wait for it
// consumes: a flush's fence, a staged readback of its part, the caller's
// own wait after `finish` (`last_submission`). Results are read through
// staged readbacks copied inside the frame, so a pooled buffer is never read
// after another frame may have taken it. The device's error scopes belong to
// a thread: a frame is finished (or released) on the thread that opened it.
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"

namespace vemrix {

inline constexpr const char* kFrameLogTarget = "vemrix_transformers::gpu::frame_context";

// A readback copied into its own staging buffer inside a frame; readable
// once that frame was finished successfully.
class StagedReadback {
  public:
    struct Outcome {
        bool finished = false;
        std::optional<Error> error;
        // The submission that holds the copy (empty until it is submitted).
        GpuSubmission submission;
    };

    const std::vector<size_t>& shape() const { return shape_; }
    DType dtype() const { return dtype_; }
    Result<std::vector<uint8_t>> bytes() const;
    Result<ArrayF32> to_array_3d() const;
    Result<std::vector<float>> to_vector_f32() const;

  private:
    friend class GpuFrameContext;
    std::shared_ptr<WgpuContext> context_;
    wgpu::BufferRef staging_;
    uint64_t size_ = 0;
    std::vector<size_t> shape_;
    DType dtype_ = DType::F32;
    std::shared_ptr<Outcome> outcome_;
};

class GpuFrameContext {
  public:
    // Opens a frame with the held permit: creates the encoder
    // "GpuFrameContext Encoder" and opens the frame's error scope.
    GpuFrameContext(std::shared_ptr<WgpuContext> context, SharedInferencePool::Guard guard);
    // Locks the context's inference pool (waiting for the permit) and opens a frame.
    static GpuFrameContext begin(const std::shared_ptr<WgpuContext>& context);
    // The same, after settling work that an earlier call left running when
    // its wait ran out of time (WgpuContext::settle): the frame starts on an
    // idle queue, or the call fails with "GPU device still busy: ...". Every
    // road of a task opens its frames so.
    static Result<GpuFrameContext> open(const std::shared_ptr<WgpuContext>& context);

    GpuFrameContext(GpuFrameContext&& o) noexcept;
    GpuFrameContext& operator=(GpuFrameContext&&) = delete;
    GpuFrameContext(const GpuFrameContext&) = delete;
    ~GpuFrameContext();

    struct Resources {
        wgpu::CommandEncoder encoder;
        GpuTensorPool& pool;
    };
    // The encoder and the pool for one kernel; stops once the encoder is gone.
    Resources resources();
    const std::shared_ptr<WgpuContext>& context() const { return context_; }

    // Records a copy of the whole tensor into a staging buffer of its own.
    StagedReadback stage_readback(const GpuTensor& tensor);
    // A fence: a readback of four bytes that mean nothing, whose `bytes`
    // return once everything recorded before it has run.
    StagedReadback stage_fence();

    // Submits what was recorded so far, opens a fresh encoder for the rest
    // of the frame (the permit and the pool's temporaries stay held) and
    // reads the rank-3 f32 tensor back, waiting for the device. For the rare
    // step that needs a value on the host in the middle of a frame.
    Result<ArrayF32> read_back_now(const GpuTensor& tensor);

    // Counts `flops` estimated operations of one kind into the work recorded
    // since the last submission (the pacer learns the device's rate for
    // that kind from them, once the wait for that submission sees it end).
    void add_cost(GpuWork kind, double flops) {
        kind_ = kind;
        cost_ += flops;
    }
    double pending_cost() const { return cost_; }

    // Ends one part of a long call: submits what was recorded so far, waits
    // (within the readback limit) until the device has run it, and reports
    // its time to the pacer; closes and reopens the error scope, so a device
    // error of the part is returned here. The permit stays held; pooled
    // temporaries other than `keep` are free for the next part, which
    // records into a fresh encoder (ask `resources` again).
    Status flush(std::initializer_list<const GpuTensor*> keep = {});

    // Submits the frame (one submission), closes its error scope, clears the
    // pool's in-use set and releases the permit. Returns the first device
    // error of the frame. Callable once.
    Status finish();
    bool submitted() const { return submitted_; }
    // The token of the frame's latest submission (after `finish`: its last
    // part), for a caller that reads a copy of its own recorded into it.
    const GpuSubmission& last_submission() const { return last_submission_; }

    // Takes the encoder out (the frame then submits nothing).
    wgpu::CommandEncoderRef take_encoder();

  private:
    // A fresh encoder "GpuFrameContext Encoder" for what comes next.
    void open_encoder();
    // Finishes the encoder, submits it (one submission, holding the cost
    // counted so far) and drops it; readbacks staged since the previous
    // submission belong to this one.
    void submit_recorded();

    std::shared_ptr<WgpuContext> context_;
    std::optional<SharedInferencePool::Guard> guard_;
    wgpu::CommandEncoderRef encoder_;
    bool submitted_ = false;
    bool scope_open_ = false;
    int uncaught_at_start_ = 0;
    double cost_ = 0;
    GpuWork kind_ = GpuWork::Encoder;
    std::thread::id thread_;
    std::vector<std::shared_ptr<StagedReadback::Outcome>> readbacks_;
    // Readbacks staged before the last flush (their part's outcome is known).
    size_t readbacks_run_ = 0;
    // Readbacks staged before the last submission (they hold its token).
    size_t readbacks_submitted_ = 0;
    GpuSubmission last_submission_;
};

// Records layers 0 .. `layers` - 1 over `current` in parts of about the
// frame pacer's share of `kind` work, `per_layer` estimated operations a
// layer: `run(encoder, pool, current, start, end)` records layers start ..
// end - 1 and returns their output, which becomes `current`; every part but
// the last is flushed with `current` carried. The last part stays recorded
// in the frame. Errors of `run` and of the flushes are returned.
template <typename RunLayers>
Status record_layers_in_parts(GpuFrameContext& frame, GpuWork kind, double per_layer, size_t layers,
                              GpuTensor& current, RunLayers&& run) {
    GpuFramePacer& pacer = frame.context()->pacer();
    for (size_t l0 = 0; l0 < layers;) {
        const size_t l1 = l0 + pacer.units(kind, per_layer, layers - l0);
        auto r = frame.resources();
        VEMRIX_TRY(current, run(r.encoder, r.pool, current, l0, l1));
        frame.add_cost(kind, per_layer * static_cast<double>(l1 - l0));
        l0 = l1;
        if (l0 < layers) VEMRIX_TRY_STATUS(frame.flush({&current}));
    }
    return ok_status();
}

}  // namespace vemrix

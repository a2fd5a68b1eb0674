#include "engine/generation/gpu_decoder_backend.h"

#include <algorithm>
#include <cstring>

#include "engine/base/invariant_guard.h"
#include "engine/base/log.h"
#include "engine/generation/wgpu_decoder_backend.h"
#include "engine/gpu/device/frame_context.h"
#include "engine/gpu/device/traffic.h"
#include "engine/gpu/layers/gpu_kv_cache.h"

namespace vemrix {

namespace {

size_t gpu_backend_input_length(const DecoderInput& input) {
    if (const auto* ids = std::get_if<Array<uint32_t>>(&input)) {
        if (ids->ndim() < 2) invariant_stop("token ids must have a sequence axis");
        return ids->dim(1);
    }
    const GpuTensor& t = std::get<GpuTensor>(input);
    if (t.rank() < 2) invariant_stop("token ids must have a sequence axis");
    return t.shape()[1];
}

// What a step needs of the model and the cache, checked before any GPU work.
struct GpuStepParts {
    const GpuDecoderOps* ops;
    GpuKVCache* cache;
};

Result<GpuStepParts> gpu_backend_parts(const DecoderLanguageModel& model, KVCache& cache,
                                       size_t n) {
    const GpuDecoderOps* ops = model.gpu_ops();
    if (ops == nullptr) return Error("model does not support gpu execution");
    auto* gpu_cache = kv_cache_as<GpuKVCache>(cache);
    if (gpu_cache == nullptr) return Error("expected GpuKVCache for gpu backend");
    // A write past the capacity is refused before anything is recorded.
    const size_t offset = gpu_cache->seq_length(), capacity = gpu_cache->capacity();
    if (n > capacity || offset > capacity - n)
        return make_error(
            "GpuKVCache overflow: tried to set seq_length to {} but capacity is {}. Current: {}, "
            "adding: {}. This indicates a bug in the generation loop.",
            offset + n, capacity, offset, n);
    return GpuStepParts{ops, gpu_cache};
}

// The mask of a step: as long as the positions in use (Pipelined) or as the
// whole cache (Legacy, whose attention spans the cache capacity).
Result<GpuTensor> gpu_backend_mask(const DecoderLanguageModel& model, const GpuStepParts& parts,
                                   GpuFrameContext& frame, size_t n) {
    const size_t valid = parts.cache->seq_length() + n;
    const size_t len =
        model.loop_kind() == GenerationLoop::Legacy ? parts.cache->capacity() : valid;
    return parts.ops->attention_mask(frame, valid, len);
}

size_t gpu_backend_batch(const DecoderInput& input) {
    if (const auto* ids = std::get_if<Array<uint32_t>>(&input)) return ids->dim(0);
    return std::get<GpuTensor>(input).shape()[0];
}

// The model over the step's n positions: the embedding, the layers in parts
// that each hold about the frame pacer's share of work (every part but the
// last submitted and waited for, the hidden states carried from one to the
// next) and the final normalization. A step over one position per row
// counts as single-row work, anything longer as prompt work.
Result<GpuTensor> gpu_backend_layers(GpuFrameContext& frame, const GpuStepParts& parts,
                                     const DecoderInput& input, const GpuTensor& mask, size_t n) {
    const GpuDecoder& decoder = parts.ops->gpu_decoder();
    const size_t offset = parts.cache->seq_length(), layers = decoder.num_layers();
    const GpuWork kind = n == 1 ? GpuWork::Step : GpuWork::Prompt;
    const double per_layer = static_cast<double>(gpu_backend_batch(input) * n) *
                             decoder.position_flops(offset + n) /
                             static_cast<double>(std::max<size_t>(1, layers));
    auto res = frame.resources();
    VEMRIX_TRY(GpuTensor hidden, decoder.embed(res.encoder, res.pool, input, offset));
    VEMRIX_TRY_STATUS(record_layers_in_parts(
        frame, kind, per_layer, layers, hidden,
        [&](wgpu::CommandEncoder e, GpuTensorPool& pool, const GpuTensor& h, size_t l0, size_t l1) {
            return decoder.forward_layers(e, pool, h, mask, offset, parts.cache, l0, l1);
        }));
    auto r = frame.resources();
    return decoder.final_norm(r.encoder, r.pool, hidden);
}

}  // namespace

Result<std::shared_ptr<GpuDecoderBackend>> GpuDecoderBackend::create(
    std::shared_ptr<WgpuContext> context) {
    VEMRIX_TRY(std::shared_ptr<WgpuDecoderBackend> b,
               WgpuDecoderBackend::create(std::move(context)));
    return std::shared_ptr<GpuDecoderBackend>(std::move(b));
}

Result<std::shared_ptr<WgpuDecoderBackend>> WgpuDecoderBackend::create(
    std::shared_ptr<WgpuContext> context, TimedReadbackOptions limits) {
    if (!context) return Error("gpu decoder backend requires WgpuContext");
    VEMRIX_TRY(GpuLastTokenSlice slice, GpuLastTokenSlice::create(context));
    return std::shared_ptr<WgpuDecoderBackend>(
        new WgpuDecoderBackend(std::move(context), std::move(slice), limits));
}

Result<std::unique_ptr<GpuTokenInput>> WgpuDecoderBackend::new_token_input() const {
    const Array<uint32_t> zero = Array<uint32_t>::zeros({1, 1});
    VEMRIX_TRY(GpuTensor t, GpuTensor::from_array_2d_u32(context_, zero));
    return std::make_unique<GpuTokenInput>(std::move(t));
}

Status WgpuDecoderBackend::set_token(GpuTokenInput& input, uint32_t id) const {
    if (input.tensor.dtype() != DType::U32 || input.tensor.element_count() != 1 ||
        !input.tensor.buffer())
        return Error("gpu backend expected a U32 token tensor of one element");
    wgpu::api().queueWriteBuffer(context_->queue(), input.tensor.buffer(), 0, &id, sizeof(id));
    count_gpu_upload(sizeof(id));
    input.id = id;
    return ok_status();
}

wgpu::BufferRef WgpuDecoderBackend::logits_staging_buffer(uint64_t size) const {
    std::lock_guard<std::mutex> g(staging_mu_);
    if (staging_ && staging_size_ == size) return staging_;
    staging_ = create_raw_buffer(context_->device(), "logits staging buffer", size,
                                 wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst);
    staging_size_ = size;
    ++staging_created_;
    return staging_;
}

void WgpuDecoderBackend::drop_staging_buffer() const {
    std::lock_guard<std::mutex> g(staging_mu_);
    staging_.reset();
    staging_size_ = 0;
}

TimedReadbackOptions WgpuDecoderBackend::limits() const {
    std::lock_guard<std::mutex> g(step_mu_);
    return limits_;
}

void WgpuDecoderBackend::set_limits(TimedReadbackOptions limits) const {
    std::lock_guard<std::mutex> g(step_mu_);
    limits_ = limits;
}

uint64_t WgpuDecoderBackend::staging_buffers_created() const {
    std::lock_guard<std::mutex> g(staging_mu_);
    return staging_created_;
}

std::optional<GpuTimeoutError> WgpuDecoderBackend::last_timeout() const {
    std::lock_guard<std::mutex> g(staging_mu_);
    return last_timeout_;
}

Result<std::vector<float>> WgpuDecoderBackend::decode_step(const DecoderLanguageModel& model,
                                                           const DecoderInput& input,
                                                           KVCache& cache) const {
    const size_t n = gpu_backend_input_length(input);
    VEMRIX_TRY(GpuStepParts parts, gpu_backend_parts(model, cache, n));
    // The GPU lookup checks no id: host ids are checked before anything is
    // recorded.
    if (const auto* ids = std::get_if<Array<uint32_t>>(&input))
        VEMRIX_TRY_STATUS(parts.ops->gpu_decoder().check_ids(*ids));
    std::lock_guard<std::mutex> step(step_mu_);

    // ---- one frame: the model, the last position, the head, the copy out
    struct Recorded {
        wgpu::BufferRef staging;
        uint64_t size;
        GpuSubmission submission;  // the frame's last part, which holds the copy
    };
    VEMRIX_TRY(Recorded rec, catch_invariants([&]() -> Result<Recorded> {
                   VEMRIX_TRY(GpuFrameContext frame, GpuFrameContext::open(context_));
                   VEMRIX_TRY(GpuTensor mask, gpu_backend_mask(model, parts, frame, n));
                   VEMRIX_TRY(GpuTensor hidden, gpu_backend_layers(frame, parts, input, mask, n));
                   if (hidden.rank() != 3) invariant_stop("tensor is not rank 3");
                   const auto d = hidden.dims3();
                   auto res = frame.resources();
                   GpuTensor last = res.pool.get({d[0], 1, d[2]});
                   last_token_slice_.encode(res.encoder, hidden, last);
                   VEMRIX_TRY(GpuTensor logits, parts.ops->project_to_logits_gpu(frame, last));
                   frame.add_cost(n == 1 ? GpuWork::Step : GpuWork::Prompt,
                                  2.0 * static_cast<double>(logits.element_count() * d[2]));
                   const uint64_t size = logits.byte_size();
                   if (size == 0) invariant_stop("cannot map an empty buffer range");
                   wgpu::BufferRef staging = logits_staging_buffer(size);
                   wgpu::api().commandEncoderCopyBufferToBuffer(
                       frame.resources().encoder, logits.buffer(), 0, staging.get(), 0, size);
                   VEMRIX_TRY_STATUS(frame.finish());
                   return Recorded{std::move(staging), size, frame.last_submission()};
               }));

    // ---- the frame is submitted: the cache holds the new positions
    VEMRIX_TRY_STATUS(parts.cache->increment_len(n));

    GpuTimeoutError timeout;  // filled on a time-out only
    MapChannel::Receiver rx = request_map_read(rec.staging.get(), rec.size, rec.submission);
    auto bytes = wait_for_map_read(*context_, std::move(rx), rec.staging.get(), rec.size, limits_,
                                   &timeout, rec.submission);
    if (!bytes.ok()) {
        // The buffer may still be waiting for its mapping: the next step
        // takes a fresh one.
        drop_staging_buffer();
        if (!timeout.operation.empty()) {
            std::lock_guard<std::mutex> g(staging_mu_);
            last_timeout_ = timeout;
        }
        return std::move(bytes).error();
    }
    if (bytes->size() % sizeof(float) != 0)
        invariant_stop("mapped logits are not a whole number of f32 values");
    std::vector<float> out(bytes->size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes->data(), bytes->size());
    return out;
}

Status WgpuDecoderBackend::forward_only(const DecoderLanguageModel& model,
                                        const DecoderInput& input, KVCache& cache) const {
    const size_t n = gpu_backend_input_length(input);
    VEMRIX_TRY(GpuStepParts parts, gpu_backend_parts(model, cache, n));
    if (const auto* ids = std::get_if<Array<uint32_t>>(&input))
        VEMRIX_TRY_STATUS(parts.ops->gpu_decoder().check_ids(*ids));
    std::lock_guard<std::mutex> step(step_mu_);
    VEMRIX_TRY(StagedReadback done, catch_invariants([&]() -> Result<StagedReadback> {
                   VEMRIX_TRY(GpuFrameContext frame, GpuFrameContext::open(context_));
                   VEMRIX_TRY(GpuTensor mask, gpu_backend_mask(model, parts, frame, n));
                   VEMRIX_TRY(GpuTensor hidden, gpu_backend_layers(frame, parts, input, mask, n));
                   (void)hidden;
                   StagedReadback fence = frame.stage_fence();
                   VEMRIX_TRY_STATUS(frame.finish());
                   return fence;
               }));
    // The frame is submitted: the cache holds the new positions.
    VEMRIX_TRY_STATUS(parts.cache->increment_len(n));
    // Waiting here keeps every piece of a long prompt in a submission of its
    // own, so that no wait of the prompt covers more than one piece.
    VEMRIX_TRY(std::vector<uint8_t> bytes, done.bytes());
    (void)bytes;
    return ok_status();
}

size_t WgpuDecoderBackend::positions_per_frame(const DecoderLanguageModel& model,
                                               size_t batch) const {
    const GpuDecoderOps* ops = model.gpu_ops();
    if (ops == nullptr) return 1;
    const uint64_t per =
        std::max<uint64_t>(1, ops->gpu_decoder().position_bytes()) * std::max<size_t>(batch, 1);
    return static_cast<size_t>(std::max<uint64_t>(1, context_->storage_binding_limit() / per));
}

Result<std::vector<float>> WgpuDecoderBackend::prefill(const DecoderLanguageModel& model,
                                                       const Array<uint32_t>& prompt,
                                                       KVCache& cache) const {
    if (prompt.size() == 0 || prompt.ndim() != 2) return Error("cannot prefill with empty tokens");
    const size_t n = prompt.dim(1);
    const GenerationLoop loop = model.loop_kind();
    VEMRIX_DEBUG(kGpuDecoderBackendLogTarget, "gpu prefill: {} tokens, strategy={}", n,
                 to_string(loop));
    const GpuDecoderOps* ops = model.gpu_ops();
    if (ops == nullptr) return Error("model does not support gpu execution");
    VEMRIX_TRY_STATUS(ops->gpu_decoder().check_ids(prompt));
    // Pieces whose temporaries fit one storage binding and whose work fits
    // the frame pacer's share, each submitted and waited for; only the last
    // piece (Legacy: the last token alone) is projected and read back.
    const size_t binding_piece = positions_per_frame(model, prompt.dim(0));
    const size_t through_layers = loop == GenerationLoop::Pipelined ? n : n - 1;
    const size_t offset = cache.seq_length();
    const double per_position =
        static_cast<double>(prompt.dim(0)) * ops->gpu_decoder().position_flops(offset + n);
    for (size_t start = 0;;) {
        // As many positions as pass every layer in one part, but at least
        // kPromptPieceRows: the layers of a piece run in parts of their own.
        const size_t left = n - start;
        const size_t piece =
            std::min({binding_piece, left,
                      std::max(kPromptPieceRows,
                               context_->pacer().units(GpuWork::Prompt, per_position, left))});
        if (loop == GenerationLoop::Pipelined && start + piece >= n) {
            const Array<uint32_t> tail = prompt.slice_axis(1, start, n).as_standard_layout();
            return decode_step(model, DecoderInput(tail), cache);
        }
        if (start >= through_layers) break;
        const size_t end = std::min(through_layers, start + piece);
        const Array<uint32_t> part = prompt.slice_axis(1, start, end).as_standard_layout();
        VEMRIX_TRY_STATUS(forward_only(model, DecoderInput(part), cache));
        start = end;
    }
    const Array<uint32_t> tail = prompt.slice_axis(1, n - 1, n).as_standard_layout();
    return decode_step(model, DecoderInput(tail), cache);
}

Result<std::vector<float>> WgpuDecoderBackend::decode_one(const GpuTokenInput& input,
                                                          const DecoderLanguageModel& model,
                                                          KVCache& cache) const {
    // The id lies on the GPU; the one the host wrote is checked.
    if (const GpuDecoderOps* ops = model.gpu_ops()) {
        const Array<uint32_t> id = Array<uint32_t>::from_vector({1, 1}, {input.id});
        VEMRIX_TRY_STATUS(ops->gpu_decoder().check_ids(id));
    }
    return decode_step(model, DecoderInput(input.tensor), cache);
}

}  // namespace vemrix

// WgpuDecoderBackend: prefill and one-token decode of a decoder model whose
// layers live on the GPU. Each step records the whole model over the new
// tokens in one frame, keeps only the last position, projects it to logits,
// copies them into a host-readable staging buffer, submits once, advances
// the cache, and waits for the staging buffer to map by polling the device
// every poll interval up to the time limit (then GpuTimeoutError).
//
// The staging buffer is kept between steps and replaced when the logits
// size changes. After a failed or timed-out readback it may still be
// waiting for its mapping, so it is dropped and the next step takes a fresh
// one. Steps of one backend are serialised by its own lock: every
// generation of a generator shares the backend and its staging buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/generation/gpu_decoder_backend.h"
#include "engine/gpu/device/timed_readback.h"
#include "engine/gpu/kernels/layout/slice_last_token.h"
#include "engine/model_interfaces/gpu_decoder.h"

namespace vemrix {

class WgpuDecoderBackend final : public GpuDecoderBackend {
  public:
    // The fewest positions a prompt piece takes (unless fewer are left): the
    // projections tile their rows by 16, so a shorter piece costs as much as
    // a piece of 16; a piece too long for the frame pacer runs its layers
    // in parts instead.
    static constexpr size_t kPromptPieceRows = 16;

    // 30 s limit, 1 ms between polls unless `limits` says otherwise.
    static Result<std::shared_ptr<WgpuDecoderBackend>> create(std::shared_ptr<WgpuContext> context,
                                                              TimedReadbackOptions limits = {});

    Result<std::unique_ptr<GpuTokenInput>> new_token_input() const override;
    Status set_token(GpuTokenInput& input, uint32_t id) const override;
    // "cannot prefill with empty tokens"; ids outside the vocabulary are
    // refused before anything is recorded. Pipelined: one step over the
    // prompt. Legacy: the prompt but its last token through the layers
    // without a readback, then one step over the last token; either way the
    // cache grows by the prompt length. A prompt runs in pieces whose
    // temporaries fit one storage binding (`positions_per_frame`) and whose
    // work fits the context's frame pacer (at least kPromptPieceRows
    // positions), each its own frame, submitted and waited for; the last one
    // is read back. Every step runs its layers in parts of about the pacer's
    // share, each submitted and waited for.
    Result<std::vector<float>> prefill(const DecoderLanguageModel& model,
                                       const Array<uint32_t>& prompt,
                                       KVCache& cache) const override;
    Result<std::vector<float>> decode_one(const GpuTokenInput& input,
                                          const DecoderLanguageModel& model,
                                          KVCache& cache) const override;

    // One step over ids [batch, n] (host or GPU): the logits of the last
    // position, row by row. Errors before the frame is submitted leave the
    // cache as it was: "model does not support gpu execution", "expected
    // GpuKVCache for gpu backend", the model's own, and "GpuKVCache overflow:
    // ..." (checked before anything is recorded). After the submission the
    // cache has grown by n, whatever the readback gives: "gpu poll failed:
    // ...", "buffer mapping failed: ...", "buffer mapping channel closed
    // unexpectedly", or the GpuTimeoutError text.
    Result<std::vector<float>> decode_step(const DecoderLanguageModel& model,
                                           const DecoderInput& input, KVCache& cache) const;

    // Records the model over the ids, advances the cache and waits (within
    // the context's readback limit) until the device has run the frame,
    // reading nothing back (the pieces of a prompt but the last).
    Status forward_only(const DecoderLanguageModel& model, const DecoderInput& input,
                        KVCache& cache) const;

    // Positions of `batch` rows one frame takes so that the stack's widest
    // temporary fits the context's storage-binding limit (at least 1).
    size_t positions_per_frame(const DecoderLanguageModel& model, size_t batch) const;

    TimedReadbackOptions limits() const;
    // Replaces the readback limits for later steps (tests).
    void set_limits(TimedReadbackOptions limits) const;
    // Staging buffers made so far (one per logits size, plus one after each
    // failed readback).
    uint64_t staging_buffers_created() const;
    // The fields of the last time-out, when a step timed out.
    std::optional<GpuTimeoutError> last_timeout() const;

  private:
    WgpuDecoderBackend(std::shared_ptr<WgpuContext> context, GpuLastTokenSlice slice,
                       TimedReadbackOptions limits)
        : context_(std::move(context)), last_token_slice_(std::move(slice)), limits_(limits) {}

    // A staging buffer of exactly `size` bytes: the cached one when its size
    // matches, else a new one that replaces it.
    wgpu::BufferRef logits_staging_buffer(uint64_t size) const;
    void drop_staging_buffer() const;

    std::shared_ptr<WgpuContext> context_;
    GpuLastTokenSlice last_token_slice_;
    mutable TimedReadbackOptions limits_;  // guarded by step_mu_
    // One step at a time per backend: a step's readback unmaps the staging
    // buffer before the next step records its copy into it.
    mutable std::mutex step_mu_;
    mutable std::mutex staging_mu_;
    mutable wgpu::BufferRef staging_;
    mutable uint64_t staging_size_ = 0;
    mutable uint64_t staging_created_ = 0;
    mutable std::optional<GpuTimeoutError> last_timeout_;
};

// The step as a free operation (the backend's decode_step).
inline Result<std::vector<float>> gpu_decode_step(const WgpuDecoderBackend& backend,
                                                  const DecoderLanguageModel& model,
                                                  const DecoderInput& input, KVCache& cache) {
    return backend.decode_step(model, input, cache);
}

}  // namespace vemrix

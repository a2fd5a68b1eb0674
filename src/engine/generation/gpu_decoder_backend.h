// Prompt prefill and one-token decode of a decoder model whose layers live on
// the GPU. One backend serves every generation of a generator (behind a
// shared handle) and guards its own state; the GPU models provide it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/kv_cache/kv_cache.h"
#include "engine/generation/token_input.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix {

class WgpuContext;

inline constexpr const char* kGpuDecoderBackendLogTarget =
    "vemrix_transformers::gpu::decoder::backend";

class GpuDecoderBackend {
  public:
    virtual ~GpuDecoderBackend() = default;

    // The backend for a model's GPU context (WgpuDecoderBackend).
    static Result<std::shared_ptr<GpuDecoderBackend>> create(std::shared_ptr<WgpuContext> context);

    // A U32 tensor [1, 1] holding 0, uploaded through the context.
    virtual Result<std::unique_ptr<GpuTokenInput>> new_token_input() const = 0;
    // Writes the id into the tensor (a queued write, seen by later GPU work).
    virtual Status set_token(GpuTokenInput& input, uint32_t id) const = 0;
    // prompt: u32 [1, n]; the logits of the token after the prompt.
    virtual Result<std::vector<float>> prefill(const DecoderLanguageModel& model,
                                               const Array<uint32_t>& prompt,
                                               KVCache& cache) const = 0;
    // Positions come from the cache's own length.
    virtual Result<std::vector<float>> decode_one(const GpuTokenInput& input,
                                                  const DecoderLanguageModel& model,
                                                  KVCache& cache) const = 0;
};

}  // namespace vemrix

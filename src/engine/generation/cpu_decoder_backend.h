// Prompt prefill and one-token decode of a decoder model on the CPU, through
// the model's CPU operations. Stateless; the cache is the generation's own.
//
// Prefill runs the whole prompt through the layers in one pass (the cache
// grows by the prompt length, in both loop modes: every prompt token enters
// the cache once) and projects only the last position to logits. Decode
// embeds the token at position seq_len - 1 and asks the model for the mask of
// one query after seq_len - 1 cached positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/kv_cache/kv_cache.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix {

inline constexpr const char* kCpuDecoderBackendLogTarget =
    "vemrix_transformers::cpu::decoder::decoder_backend";

class CpuDecoderBackend {
  public:
    // prompt: u32 [1, n]. Logits of the token after the prompt.
    // Errors: "Cannot prefill with empty prompt", "Model does not support CPU
    // execution" (both before the cache is touched); the model's own errors.
    static Result<std::vector<float>> prefill(const DecoderLanguageModel& model,
                                              const Array<uint32_t>& prompt, KVCache& cache);

    // token: u32 [1, 1]; seq_len counts every token so far including this
    // one (so >= 1). Logits of the token after it.
    static Result<std::vector<float>> decode_one(const DecoderLanguageModel& model,
                                                 const Array<uint32_t>& token, size_t seq_len,
                                                 KVCache& cache);
};

// The last position's row of logits [1, s, vocab] (or [s, vocab]), copied out.
Result<std::vector<float>> last_logits_row(const ArrayF32& logits);

}  // namespace vemrix

// Checks of a loaded decoder model against a reference record: logits at
// every prompt position, prefill then single steps through the KV cache
// equal to one full causal pass, and the greedy ids.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model_interfaces/decoder_language_model.h"
#include "support/decoder_checkpoints.h"

namespace vemrix::testing {

// Logits [1, n, vocab] of one full causal pass over `ids` (no cache).
ArrayF32 decoder_full_logits(const DecoderLanguageModel& model, const std::vector<uint32_t>& ids);

// |got - want| <= tol · max(1, |want|) for every prompt position and id.
void expect_decoder_logits(const ArrayF32& got, const std::vector<std::vector<float>>& want,
                           float tol);

// Prefill of the prompt, then `steps - 1` single-token steps through one
// cache, each step's logits compared with a full pass over the sequence
// (within `tol`); returns the greedy ids.
std::vector<uint32_t> decoder_greedy_through_cache(const DecoderLanguageModel& model,
                                                   const std::vector<uint32_t>& prompt,
                                                   size_t steps, float tol);

// The same two checks on the GPU half of a model: logits [1, n, vocab] of one
// frame over `ids` (no cache), read back; and the greedy ids of a prefill
// followed by one-token steps through the GPU decoder backend.
ArrayF32 decoder_full_logits_gpu(const DecoderLanguageModel& model,
                                 const std::vector<uint32_t>& ids);
std::vector<uint32_t> decoder_greedy_through_gpu(const DecoderLanguageModel& model,
                                                 const std::vector<uint32_t>& prompt, size_t steps);

// Prefill then `steps` greedy one-token steps on a CPU model and on a GPU
// one through the GPU decoder backend, the CPU's ids fed to both; every
// step's logits compared (|got - want| <= 1e-4 · max(1, |want|)). Returns
// the GPU's greedy ids (fewer than `steps` after a failure).
std::vector<uint32_t> compare_gpu_decoder_with_cpu(const DecoderLanguageModel& cpu,
                                                   const DecoderLanguageModel& gpu,
                                                   const std::vector<uint32_t>& prompt,
                                                   size_t steps);

}  // namespace vemrix::testing

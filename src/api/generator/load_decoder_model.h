// The load of a catalogue text-generation model from the cache into a
// decoder model that a generator can drive.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/base/result.h"
#include "engine/model_interfaces/decoder_language_model.h"
#include "engine/config/load_config.h"
#include "engine/hub/registry.h"

namespace vemrix {

class WgpuContext;

// Whether the load fetches the entry's GGUF weights: a block-quantized
// weight type (Q8_0, Q4_K, Q6_K) or `prefer_gguf`, and a GGUF file listed.
bool load_prefers_gguf(const LoadConfig& config, const ModelInfo& info);

// Loads the entry by its architecture (Llama, Qwen2, Mistral, Phi-3, GPT-2)
// from its folder under `cache_root`, quietly fetching any missing file
// first. On the GPU without `context` a context is created. Other
// architectures fail with "architecture {} is not supported for text
// generation" before anything is fetched.
Result<std::shared_ptr<const DecoderLanguageModel>> load_decoder_model(
    const LoadConfig& load_config, const std::filesystem::path& cache_root,
    std::shared_ptr<WgpuContext> context, Device device, ModelType model_type);

}  // namespace vemrix

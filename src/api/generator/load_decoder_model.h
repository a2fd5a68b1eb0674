// The load of a catalogue text-generation model from the cache into a
// decoder model that a generator can drive.
#pragma once

#include <filesystem>
#include <memory>

#include "api/download/ensure_model_downloaded.h"
#include "engine/base/result.h"
#include "engine/config/load_config.h"
#include "engine/hub/registry.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix {

class WgpuContext;

// Whether the load fetches the entry's GGUF weights: a block-quantized
// weight type (Q8_0, Q4_K, Q6_K) or `prefer_gguf`, and a GGUF file listed.
bool load_prefers_gguf(const LoadConfig& config, const ModelInfo& info);

// Whether the load of `model_type` reads the GGUF weights: load_prefers_gguf
// for the Llama-style families, never for GPT-2.
bool decoder_prefers_gguf(const LoadConfig& config, ModelType model_type);

// Whether the entry's folder under `cache_root` holds every file the load
// reads, each readable (model_files_present with the GGUF choice above),
// shards included. Such a folder is loaded without any network request.
bool decoder_files_present(const LoadConfig& config, const std::filesystem::path& cache_root,
                           ModelType model_type);
// Whether those files are all there, readable or not (model_files_exist).
bool decoder_files_exist(const LoadConfig& config, const std::filesystem::path& cache_root,
                         ModelType model_type);

// Loads the entry by its architecture (Llama, Qwen2, Mistral, Phi-3, GPT-2)
// from its folder under `cache_root`, quietly fetching first whatever
// decoder_files_present finds missing or unreadable (a shard of an
// interrupted download among them), unless `policy` is Never. On the GPU
// without `context` a context is created. Other architectures fail with
// "architecture {} is not supported for text generation" before anything is
// fetched.
Result<std::shared_ptr<const DecoderLanguageModel>> load_decoder_model(
    const LoadConfig& load_config, const std::filesystem::path& cache_root,
    std::shared_ptr<WgpuContext> context, Device device, ModelType model_type,
    DownloadPolicy policy = DownloadPolicy::IfMissing);

}  // namespace vemrix

// The last step of loading a Llama-style decoder: token-embedding tables on
// the devices that need them, the CPU or GPU layer stack, the LM head (tied to
// the embedding table without a copy when the checkpoint ties them), all
// checked against the execution plan.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/base/result.h"
#include "engine/model_interfaces/cpu_decoder.h"
#include "engine/model_interfaces/gpu_decoder.h"
#include "engine/gpu/layers/loaded_embeddings.h"
#include "engine/model_interfaces/lm_head.h"
#include "engine/config/load_config.h"
#include "engine/config/model_config.h"
#include "engine/config/execution_plan.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

class WgpuContext;

// What a Llama-style model reads at run time. Members are released in the
// order embeddings, CPU decoder, GPU decoder, LM head, context.
struct DecoderPipeline {
    ExecutionPlan plan;
    size_t num_layers = 0;
    size_t hidden_size = 0;
    size_t vocab_size = 0;
    // Capacity of GPU caches when set (the load options' override).
    std::optional<size_t> cache_capacity_override;
    std::shared_ptr<WgpuContext> context;
    LoadedLMHead lm_head;
    std::unique_ptr<GpuDecoder> gpu_decoder;
    std::unique_ptr<CpuDecoder> cpu_decoder;
    LoadedEmbeddings embeddings;

    // The parts `plan` needs, checked in the order embeddings, layers, head,
    // context: "Plan requires {CPU,GPU} embeddings but not loaded",
    // "Plan requires {CPU,GPU} decoder but not loaded", "Plan requires {CPU,GPU}
    // LM head but not loaded", "Plan requires GPU but no WgpuContext
    // available". Extra parts are allowed.
    Status validate(const ExecutionPlan& plan) const;
};

class DecoderPipelineBuilder {
  public:
    // `weights` is borrowed until build_decoder_pipeline returns; no load
    // settings means the defaults.
    DecoderPipelineBuilder(const ModelWeights& weights, SharedModelConfig config,
                           std::optional<LoadConfig> load_config = std::nullopt)
        : weights_(&weights),
          config_(std::move(config)),
          load_config_(load_config.value_or(LoadConfig{})) {}

    // Replace both decoder slots (a decoder held before is released).
    DecoderPipelineBuilder with_decoders(std::unique_ptr<CpuDecoder> cpu,
                                         std::unique_ptr<GpuDecoder> gpu) && {
        cpu_decoder_ = std::move(cpu);
        gpu_decoder_ = std::move(gpu);
        return std::move(*this);
    }
    DecoderPipelineBuilder with_context(std::shared_ptr<WgpuContext> context) && {
        context_ = std::move(context);
        return std::move(*this);
    }

  private:
    friend Result<DecoderPipeline> build_decoder_pipeline(DecoderPipelineBuilder builder);

    const ModelWeights* weights_;
    SharedModelConfig config_;
    LoadConfig load_config_;
    std::shared_ptr<WgpuContext> context_;
    std::unique_ptr<CpuDecoder> cpu_decoder_;
    std::unique_ptr<GpuDecoder> gpu_decoder_;
};

// Derives the plan, loads the tables and the head for it, assembles the
// pipeline and validates it. "Pipeline requires a DecoderLayout in
// ModelLayout" before anything loads; loader errors pass through unchanged.
Result<DecoderPipeline> build_decoder_pipeline(DecoderPipelineBuilder builder);

// The head is tied when its weight name equals the token-embedding name.
bool lm_head_is_tied(const ModelLayout& layout);

}  // namespace vemrix

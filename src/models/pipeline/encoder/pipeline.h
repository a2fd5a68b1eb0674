// EncoderPipeline: what an encoder model runs with (embedding tables on the
// planned device, the CPU and/or GPU layer stack, an optional classification
// head, the optional GPU context), assembled and checked by
// EncoderPipelineBuilder.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/base/result.h"
#include "engine/cpu/encoder/classification_head.h"
#include "engine/cpu/encoder/cpu_encoder.h"
#include "engine/gpu/encoder/gpu_encoder.h"
#include "engine/gpu/device/context.h"
#include "engine/gpu/layers/loaded_embeddings.h"
#include "engine/config/load_config.h"
#include "engine/config/model_config.h"
#include "engine/config/execution_plan.h"
#include "engine/pooling/pooling.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

class EncoderPipeline {
  public:
    LoadedEmbeddings embeddings;
    std::unique_ptr<CpuEncoder> cpu_encoder;
    std::unique_ptr<GpuEncoder> gpu_encoder;
    std::optional<ClassificationHead> head;
    std::shared_ptr<WgpuContext> context;
    ExecutionPlan plan;
    PoolingStrategy pooling = PoolingStrategy::Mean;
    bool has_head = false;
    std::optional<size_t> num_labels;  // the head's output width
    size_t num_layers = 0;
    size_t hidden_size = 0;
    size_t vocab_size = 0;
    size_t max_position_embeddings = 0;

    // The parts against a plan, first failing check wins: "Plan requires
    // GPU|CPU embeddings but not loaded", "Plan requires GPU|CPU encoder but
    // not loaded", "Plan requires GPU but no WgpuContext available".
    Status validate(const ExecutionPlan& plan) const;

  private:
    friend class EncoderPipelineBuilder;
    explicit EncoderPipeline(LoadedEmbeddings e) : embeddings(std::move(e)) {}
};

class EncoderPipelineBuilder {
  public:
    // `weights` is borrowed until `build` returns.
    EncoderPipelineBuilder(const ModelWeights& weights, SharedModelConfig config,
                           LoadConfig load_config);

    EncoderPipelineBuilder&& with_encoders(std::unique_ptr<CpuEncoder> cpu,
                                           std::unique_ptr<GpuEncoder> gpu) &&;
    EncoderPipelineBuilder&& with_head(std::optional<ClassificationHead> head) &&;
    EncoderPipelineBuilder&& with_pooling(PoolingStrategy pooling) &&;
    EncoderPipelineBuilder&& with_context(std::shared_ptr<WgpuContext> context) &&;
    // The weight names to load with, in place of the configuration's layout
    // (the loader's layout after matching the checkpoint's prefix).
    EncoderPipelineBuilder&& with_layout(ModelLayout layout) &&;

    // Derives the plan, loads the embedding tables for it (a GPU plan with
    // the GPU transformer encoder shares that encoder's tables) and checks
    // the parts. Errors: "Pipeline requires an EncoderLayout in ModelLayout",
    // the embeddings loader's, and `validate`'s. A builder without any
    // encoder is a caller's error and stops.
    Result<EncoderPipeline> build() &&;

  private:
    // The GPU transformer encoder's own tables when the plan wants exactly
    // those on the GPU (same context and names, no CPU copy): the pipeline
    // then shares their buffers instead of uploading them a second time.
    std::optional<LoadedEmbeddings> gpu_encoder_tables(const ExecutionPlan& plan,
                                                       const EmbeddingConfig& settings) const;

    const ModelWeights* weights_;
    SharedModelConfig config_;
    LoadConfig load_config_;
    std::optional<ClassificationHead> head_;
    std::shared_ptr<WgpuContext> context_;
    std::unique_ptr<CpuEncoder> cpu_encoder_;
    std::unique_ptr<GpuEncoder> gpu_encoder_;
    PoolingStrategy pooling_ = PoolingStrategy::Mean;
    std::optional<ModelLayout> layout_;
};

}  // namespace vemrix

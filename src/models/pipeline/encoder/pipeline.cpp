/*
 * Assembles the parts of an encoder model into one pipeline and checks them against an execution
 * plan. The builder collects encoders, head, pooling, context and layout through chained calls;
 * build then derives the plan, obtains the embedding tables, moves the parts over and validates
 * the result. Tables already on the GPU inside the transformer encoder are reused when they match
 * what would be loaded. Building uses up the builder, so it can run once.
 */
#include "models/pipeline/encoder/pipeline.h"

#include "engine/base/error.h"
#include "engine/gpu/encoder/transformer_encoder.h"

namespace vemrix {

// Changes nothing, so another plan can be tested against the parts already loaded.
Status EncoderPipeline::validate(const ExecutionPlan& p) const {
    if (p.embeddings == Device::Wgpu && !embeddings.has_gpu())
        return Error("Plan requires GPU embeddings but not loaded");
    if (p.embeddings == Device::Cpu && !embeddings.has_cpu())
        return Error("Plan requires CPU embeddings but not loaded");
    if (p.layers == Device::Wgpu && !gpu_encoder)
        return Error("Plan requires GPU encoder but not loaded");
    if (p.layers == Device::Cpu && !cpu_encoder)
        return Error("Plan requires CPU encoder but not loaded");
    // A plan that mixes devices needs the CPU encoder too, even when the layers run on the GPU.
    // For example, embeddings on the CPU with layers on the GPU passes the checks above with just
    // a GPU encoder, and fails here without a CPU one.
    if (p.uses_gpu()) {
        if (!context) return Error("Plan requires GPU but no WgpuContext available");
        const bool all_gpu =
            p.embeddings == Device::Wgpu && p.layers == Device::Wgpu && p.lm_head == Device::Wgpu;
        if (!all_gpu && !cpu_encoder) return Error("Plan requires CPU encoder but not loaded");
    }
    return Status{};
}

EncoderPipelineBuilder::EncoderPipelineBuilder(const ModelWeights& weights,
                                               SharedModelConfig config, LoadConfig load_config)
    : weights_(&weights), config_(std::move(config)), load_config_(std::move(load_config)) {}

// The setters are callable on rvalues only and return the same object, so a chain that starts from
// a temporary has to end within that expression. Calling this again replaces both encoders.
EncoderPipelineBuilder&& EncoderPipelineBuilder::with_encoders(std::unique_ptr<CpuEncoder> cpu,
                                                               std::unique_ptr<GpuEncoder> gpu) && {
    cpu_encoder_ = std::move(cpu);
    gpu_encoder_ = std::move(gpu);
    return std::move(*this);
}

EncoderPipelineBuilder&& EncoderPipelineBuilder::with_head(
    std::optional<ClassificationHead> head) && {
    head_ = std::move(head);
    return std::move(*this);
}

EncoderPipelineBuilder&& EncoderPipelineBuilder::with_pooling(PoolingStrategy pooling) && {
    pooling_ = pooling;
    return std::move(*this);
}

EncoderPipelineBuilder&& EncoderPipelineBuilder::with_context(
    std::shared_ptr<WgpuContext> context) && {
    context_ = std::move(context);
    return std::move(*this);
}

EncoderPipelineBuilder&& EncoderPipelineBuilder::with_layout(ModelLayout layout) && {
    layout_ = std::move(layout);
    return std::move(*this);
}

// Returns none whenever reuse is not certain to equal a fresh load; the caller then loads the
// tables itself.
std::optional<LoadedEmbeddings> EncoderPipelineBuilder::gpu_encoder_tables(
    const ExecutionPlan& plan, const EmbeddingConfig& settings) const {
    if (plan.embeddings != Device::Wgpu) return std::nullopt;
    // The cast gives null both for another kind of GPU encoder and for no GPU encoder at all.
    const auto* gpu = dynamic_cast<const GpuTransformerEncoder*>(gpu_encoder_.get());
    // GPU buffers belong to the device that made them, so tables from a different context cannot
    // be shared.
    if (gpu == nullptr || gpu->context() != context_) return std::nullopt;
    const LoadedEmbeddings& e = gpu->embeddings();
    const EmbeddingConfig& c = e.config();
    // Compares each setting that build fills in. A field added to the settings there has to be
    // compared here as well, or tables loaded with a different value could be reused. Tables with
    // a CPU copy are turned down since a GPU plan loads none.
    if (!e.has_gpu() || e.has_cpu() || c.word_embedding != settings.word_embedding ||
        c.position_embedding != settings.position_embedding ||
        c.token_type_embedding != settings.token_type_embedding ||
        c.hidden_size != settings.hidden_size || c.position_offset != settings.position_offset ||
        c.scale_embeddings != settings.scale_embeddings)
        return std::nullopt;
    return e;
}

Result<EncoderPipeline> EncoderPipelineBuilder::build() && {
    const ModelMetadata md = config_->metadata();
    const ModelLayout layout = layout_ ? std::move(*layout_) : config_->layout();
    // Reads context_ and so must come before the context is moved into the pipeline below.
    const ExecutionPlan plan = ExecutionPlan::derive(context_ != nullptr, load_config_);
    // Guards the layout.encoder dereferences that follow.
    if (!layout.encoder) return Error("Pipeline requires an EncoderLayout in ModelLayout");

    EmbeddingConfig settings;
    settings.word_embedding = layout.token_embedding;
    settings.position_embedding = layout.encoder->position_embedding;
    settings.token_type_embedding = layout.encoder->token_type_embedding;
    settings.hidden_size = md.hidden_size;
    settings.position_offset = md.position_offset;
    settings.scale_embeddings = false;
    // Must run while gpu_encoder_ and context_ are still in the builder, and before `settings` is
    // moved into the loader.
    std::optional<LoadedEmbeddings> shared = gpu_encoder_tables(plan, settings);
    // Carries the loaded tables out of the block, since the macro declares its variable inside it.
    std::optional<LoadedEmbeddings> loaded;
    if (!shared) {
        VEMRIX_TRY(LoadedEmbeddings e,
                   LoadedEmbeddings::load(
                       context_, *weights_, std::move(settings), plan.embeddings == Device::Cpu,
                       plan.embeddings == Device::Wgpu, load_config_.weight_dtype));
        loaded.emplace(std::move(e));
    }
    // Exactly one of the two holds a value here.
    LoadedEmbeddings embeddings = shared ? std::move(*shared) : std::move(*loaded);

    if (!cpu_encoder_ && !gpu_encoder_)
        invariant_stop("assertion failed: cpu_encoder.is_some() || gpu_encoder.is_some()");
    // The embeddings go in through the constructor; the other parts are assigned as members.
    EncoderPipeline p(std::move(embeddings));
    p.cpu_encoder = std::move(cpu_encoder_);
    p.gpu_encoder = std::move(gpu_encoder_);
    p.has_head = head_.has_value();
    // The label count must be read before the head is moved away on the next line.
    if (head_) p.num_labels = head_->num_labels();
    p.head = std::move(head_);
    p.context = std::move(context_);
    p.plan = plan;
    p.pooling = pooling_;
    p.num_layers = md.num_layers;
    p.hidden_size = md.hidden_size;
    p.vocab_size = md.vocab_size;
    p.max_position_embeddings = md.max_position_embeddings;
    // Runs last because it inspects the pipeline's own members, which are filled in just above. On
    // failure the parts are destroyed with `p`.
    VEMRIX_TRY_STATUS(p.validate(p.plan));
    return p;
}

}  // namespace vemrix

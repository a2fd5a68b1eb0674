/*
 * Turns a model directory into a SentenceEncoder and passes token embedding on to the embeddings
 * held in its pipeline. load gets a LoadedEncoder first, and the base constructor then moves its
 * parts into the object, which keeps them for its lifetime. Parsing a pooling name is a separate
 * free function that needs no model.
 */
#include "models/sentence_encoder/sentence_encoder.h"

#include "engine/base/error.h"

namespace vemrix {

EncoderModelParts::EncoderModelParts(LoadedEncoder loaded)
    : pipeline_(std::move(loaded.pipeline)),
      tokenizer_(std::move(loaded.tokenizer)),
      config_(std::move(loaded.config)),
      model_type_(loaded.model_type),
      max_sequence_length_(loaded.max_sequence_length) {}

const GpuEncoder& EncoderModelParts::gpu_encoder() const {
    // A missing GPU encoder counts as a broken precondition here, not as a Result error. Code that
    // may also run on the CPU should test gpu_encoder_if_any() for null first.
    if (!pipeline_.gpu_encoder) invariant_stop("GPU encoder not available");
    return *pipeline_.gpu_encoder;
}

Result<ArrayF32> EncoderModelParts::embed_tokens_cpu(const Array<uint32_t>& ids,
                                                     const Array<uint32_t>* token_type_ids) const {
    return pipeline_.embeddings.embed_cpu(ids, token_type_ids);
}

Result<GpuTensor> EncoderModelParts::embed_tokens(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                                  const ModelInput& input,
                                                  const ModelInput* token_types,
                                                  size_t position_offset) const {
    return pipeline_.embeddings.embed(encoder, pool, input, token_types, position_offset);
}

Result<std::unique_ptr<SentenceEncoder>> SentenceEncoder::load(
    const std::filesystem::path& model_dir, Device device, std::shared_ptr<WgpuContext> context,
    const std::optional<LoadConfig>& options, std::optional<ModelType> model_type) {
    // A failed load returns its error here, before any SentenceEncoder exists.
    VEMRIX_TRY(LoadedEncoder loaded,
               EncoderLoader::load_sentence_encoder(model_dir, device, std::move(context), options,
                                                    model_type));
    return std::make_unique<SentenceEncoder>(std::move(loaded));
}

Result<PoolingStrategy> parse_pooling_strategy(std::optional<std::string_view> name) {
    // Only an absent name selects Mean by default. A name that is present but unlisted, such as
    // "Mean" with a capital, reaches the error at the end.
    if (!name) return PoolingStrategy::Mean;
    if (*name == "mean") return PoolingStrategy::Mean;
    if (*name == "max") return PoolingStrategy::Max;
    if (*name == "cls") return PoolingStrategy::Cls;
    if (*name == "last" || *name == "lastToken" || *name == "last_token")
        return PoolingStrategy::LastToken;
    return make_error("Unknown pooling strategy '{}'. Supported: mean, cls, max, lastToken", *name);
}

}  // namespace vemrix

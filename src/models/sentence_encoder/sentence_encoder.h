// SentenceEncoder: the loaded sentence-embedding model (BERT, nomic-bert,
// MPNet, DistilBERT or RoBERTa encoder with its tokenizer and configuration),
// answering the encoder-model interface whose defaults turn texts into
// pooled, optionally normalised vectors.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/base/result.h"
#include "engine/model_interfaces/encoder_model.h"
#include "engine/model_interfaces/encoder_tokenizer.h"
#include "models/pipeline/encoder/loader.h"

namespace vemrix {

// The model-level parts every encoder family shares: the pipeline, the
// tokenizer, the configuration and the catalogue type; the CPU and GPU
// encoder accessors and the token embedding.
class EncoderModelParts : public EncoderModel {
  public:
    explicit EncoderModelParts(LoadedEncoder loaded);

    const CpuEncoder* cpu_encoder_if_any() const override { return pipeline_.cpu_encoder.get(); }
    const GpuEncoder* gpu_encoder_if_any() const override { return pipeline_.gpu_encoder.get(); }
    std::shared_ptr<WgpuContext> gpu_context() const override { return pipeline_.context; }
    // Stops with "GPU encoder not available" when there is none.
    const GpuEncoder& gpu_encoder() const;
    // Through the pipeline's embeddings on the CPU ("embeddings not loaded on CPU").
    Result<ArrayF32> embed_tokens_cpu(const Array<uint32_t>& ids,
                                      const Array<uint32_t>* token_type_ids) const override;
    // Through the pipeline's embeddings as a GPU tensor in the caller's frame.
    Result<GpuTensor> embed_tokens(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                   const ModelInput& input, const ModelInput* token_types,
                                   size_t position_offset) const;
    const EncoderTokenizer* tokenizer() const override { return &tokenizer_; }
    size_t model_hidden_size() const override { return pipeline_.hidden_size; }

    const EncoderPipeline& pipeline() const { return pipeline_; }
    const LibraryEncoderTokenizer& text_tokenizer() const { return tokenizer_; }
    const SharedModelConfig& config() const { return config_; }
    const std::optional<ModelType>& model_type() const { return model_type_; }
    size_t max_sequence_length() const { return max_sequence_length_; }

  protected:
    EncoderPipeline pipeline_;
    LibraryEncoderTokenizer tokenizer_;
    SharedModelConfig config_;
    std::optional<ModelType> model_type_;
    size_t max_sequence_length_ = 0;
};

class SentenceEncoder final : public EncoderModelParts {
  public:
    using EncoderModelParts::EncoderModelParts;

    static Result<std::unique_ptr<SentenceEncoder>> load(const std::filesystem::path& model_dir,
                                                         Device device,
                                                         std::shared_ptr<WgpuContext> context,
                                                         const std::optional<LoadConfig>& options,
                                                         std::optional<ModelType> model_type);
};

// No text: Mean. "mean", "max", "cls", and "last", "lastToken", "last_token"
// (exact, case-sensitive); anything else: "Unknown pooling strategy '{}'.
// Supported: mean, cls, max, lastToken".
Result<PoolingStrategy> parse_pooling_strategy(std::optional<std::string_view> name);

}  // namespace vemrix

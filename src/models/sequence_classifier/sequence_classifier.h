// SequenceClassifier: the loaded text classifier (BERT, DistilBERT or
// RoBERTa encoder with its classification head and labels).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/model_interfaces/encoder_tokenizer.h"
#include "models/pipeline/encoder/loader.h"

namespace vemrix {

class SequenceClassifier {
  public:
    // Labels: a copy of the head's, in logit order (see read_label_maps).
    SequenceClassifier(EncoderPipeline pipeline,
                       std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                       SharedModelConfig config);

    static Result<std::unique_ptr<SequenceClassifier>> load(
        const std::filesystem::path& model_dir, Device device, std::shared_ptr<WgpuContext> context,
        const std::optional<LoadConfig>& options);

    // The head's logits of every text, one batch, no softmax.
    Result<std::vector<std::vector<float>>> forward(const std::vector<std::string>& texts) const;
    // Softmax of each text's logits.
    Result<std::vector<std::vector<float>>> predict_batch(
        const std::vector<std::string>& texts) const;
    // "No results" when nothing comes back.
    Result<std::vector<float>> predict(const std::string& text) const;

    const std::optional<std::vector<std::string>>& labels() const { return labels_; }
    const EncoderPipeline& pipeline() const { return pipeline_; }
    const SharedModelConfig& config() const { return config_; }

  private:
    EncoderPipeline pipeline_;
    LibraryEncoderTokenizer tokenizer_;
    SharedModelConfig config_;
    std::optional<std::vector<std::string>> labels_;
};

}  // namespace vemrix

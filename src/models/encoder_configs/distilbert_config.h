// DistilBertConfig: config.json of DistilBERT sentence encoders and
// sequence classifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/config/model_config.h"
#include "models/encoder_configs/labels.h"

namespace vemrix {

class DistilBertConfig final : public ModelConfig {
  public:
    struct Fields {
        std::string activation;  // required, but the model always uses Gelu
        uint64_t dim = 0;
        uint64_t hidden_dim = 0;  // 0: 4 × dim
        uint64_t n_layers = 0;
        uint64_t n_heads = 0;
        uint64_t max_position_embeddings = 0;
        uint64_t vocab_size = 0;
        std::optional<float> attention_dropout;
        std::optional<float> dropout;
        std::optional<float> seq_classif_dropout;
        std::optional<LabelMap> id2label;
        std::optional<LabelIdMap> label2id;
        std::optional<uint64_t> num_labels;  // filled from the labels when absent
        std::optional<std::vector<std::string>> architectures;
        std::optional<std::string> finetuning_task;
        std::optional<uint64_t> pad_token_id;
        std::optional<bool> sinusoidal_pos_embds;
        std::optional<bool> tie_weights_;
        std::optional<std::string> problem_type;
    };

    Fields fields;
    std::optional<std::vector<std::string>> labels;

    static Result<DistilBertConfig> deserialize(std::string_view text);

    // An architectures entry containing "SequenceClassification", or
    // id2label, or num_labels present.
    bool is_sequence_classification() const;

    // Epsilon 1e-12 and Gelu whatever the file says; no token-type table.
    ModelMetadata metadata() const override;
    // "distilbert."-prefixed names; head "classifier.weight" for a
    // sequence classifier, else "qa_outputs.weight".
    ModelLayout layout() const override;
    std::string_view model_type() const override { return "distilbert"; }
    uint64_t intermediate_size() const override;
    const std::vector<std::string>* id2label() const override {
        return labels ? &*labels : nullptr;
    }
    std::optional<uint64_t> num_labels() const override;
};

}  // namespace vemrix

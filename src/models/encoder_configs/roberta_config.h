// RobertaConfig: config.json of RoBERTa-style encoders and classifiers
// (also DistilRoBERTa).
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

class RobertaConfig final : public ModelConfig {
  public:
    struct Fields {
        uint64_t hidden_size = 0;
        uint64_t num_hidden_layers = 0;
        uint64_t num_attention_heads = 0;
        uint64_t intermediate_size = 0;  // 0: 4 × hidden
        std::string hidden_act;
        uint64_t max_position_embeddings = 0;
        uint64_t vocab_size = 0;
        float layer_norm_eps = 0.0f;
        uint64_t type_vocab_size = 0;
        std::string position_embedding_type;  // empty when absent
        std::optional<LabelMap> id2label;
        std::optional<LabelIdMap> label2id;
        std::optional<uint64_t> num_labels;  // filled from the labels when absent
    };

    Fields fields;
    std::optional<std::vector<std::string>> labels;

    static Result<RobertaConfig> deserialize(std::string_view text);

    // Position offset 2 (positions count from padding_idx + 1).
    ModelMetadata metadata() const override;
    // "roberta."-prefixed BERT names; head "classifier.out_proj.weight".
    ModelLayout layout() const override;
    std::string_view model_type() const override { return "roberta"; }
    uint64_t intermediate_size() const override;
    const std::vector<std::string>* id2label() const override {
        return labels ? &*labels : nullptr;
    }
    std::optional<uint64_t> num_labels() const override;
};

}  // namespace vemrix

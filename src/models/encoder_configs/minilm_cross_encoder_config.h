// MiniLMCrossEncoderConfig: config.json of the ms-marco MiniLM cross-encoders
// (BERT with "bert." names, a pooler and a one-label classifier).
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

class MiniLMCrossEncoderConfig final : public ModelConfig {
  public:
    struct Fields {
        uint64_t hidden_size = 0;
        uint64_t num_hidden_layers = 0;
        uint64_t num_attention_heads = 0;
        uint64_t intermediate_size = 0;  // 0: 4 × hidden
        std::string hidden_act;
        uint64_t max_position_embeddings = 0;
        uint64_t type_vocab_size = 0;
        uint64_t vocab_size = 0;
        float layer_norm_eps = 0.0f;
        uint64_t num_labels = 1;  // never derived from the labels
        std::optional<LabelMap> id2label;
    };

    Fields fields;
    std::optional<std::vector<std::string>> labels;

    static Result<MiniLMCrossEncoderConfig> deserialize(std::string_view text);

    // Activation GeluNew for "gelu_new", else Gelu.
    ModelMetadata metadata() const override;
    // "bert."-prefixed BERT names, the pooler in the final-norm names, head
    // "classifier.weight".
    ModelLayout layout() const override;
    std::string_view model_type() const override { return "bert_cross_encoder"; }
    uint64_t intermediate_size() const override;
    const std::vector<std::string>* id2label() const override {
        return labels ? &*labels : nullptr;
    }
    std::optional<uint64_t> num_labels() const override { return fields.num_labels; }
};

}  // namespace vemrix

// BertConfig: config.json of BERT-style encoders (sentence encoders, BERT
// classifiers and cross-encoders, XLM-RoBERTa encoders such as bge-m3) and
// of nomic-bert, whose files use GPT-2-style key names.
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

class BertConfig final : public ModelConfig {
  public:
    // The fields as config.json gives them, in declaration order (the order
    // of the missing-field checks and of the positional form).
    struct Fields {
        uint64_t hidden_size = 0;          // "hidden_size", "n_embd"
        uint64_t num_hidden_layers = 0;    // "num_hidden_layers", "n_layer"
        uint64_t num_attention_heads = 0;  // "num_attention_heads", "n_head"
        uint64_t intermediate_size = 0;    // "intermediate_size", "n_inner"; 0: 4 × hidden
        std::optional<LabelMap> id2label;
        std::optional<LabelIdMap> label2id;
        std::optional<uint64_t> num_labels;              // filled from the labels when absent
        std::optional<std::string> activation_function;  // also "hidden_act"
        std::optional<uint64_t> max_position_embeddings;
        std::optional<uint64_t> n_positions;  // wins over the previous
        uint64_t vocab_size = 0;
        float layer_norm_eps = 0.0f;  // also "layer_norm_epsilon"
        uint64_t type_vocab_size = 0;
        std::optional<std::string> model_type;
        std::optional<float> rotary_embedding_fraction;  // also "rotary_emb_fraction"
        std::optional<float> rotary_embedding_base;      // also "rotary_emb_base"
        bool qkv_proj_bias = true;
        bool mlp_fc1_bias = true;
        bool mlp_fc2_bias = true;
        std::optional<std::string> problem_type;
    };

    Fields fields;
    // Built from id2label after reading, in logit order (see labels.h).
    std::optional<std::vector<std::string>> labels;

    // The reader's message (ending in " at line {} column {}") on failure.
    static Result<BertConfig> deserialize(std::string_view text);

    bool is_nomic_bert() const { return fields.model_type && *fields.model_type == "nomic_bert"; }

    ModelMetadata metadata() const override;
    // nomic-bert names for "nomic_bert"; else "bert."-prefixed names when
    // id2label or num_labels is present; else the unprefixed names.
    ModelLayout layout() const override;
    std::string_view model_type() const override { return is_nomic_bert() ? "nomic_bert" : "bert"; }
    uint64_t intermediate_size() const override;
    const std::vector<std::string>* id2label() const override {
        return labels ? &*labels : nullptr;
    }
    std::optional<uint64_t> num_labels() const override;
};

}  // namespace vemrix

// MpnetConfig: config.json of MPNet sentence encoders (all-mpnet-base-v2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/config/model_config.h"

namespace vemrix {

class MpnetConfig final : public ModelConfig {
  public:
    // Every field of the published record is required; the relative-attention
    // settings (absent in older files) default to the published model's 32
    // buckets and distance 128.
    struct Fields {
        uint64_t hidden_size = 0;
        uint64_t num_hidden_layers = 0;
        uint64_t num_attention_heads = 0;
        uint64_t intermediate_size = 0;  // 0: 4 × hidden
        std::string hidden_act;
        uint64_t max_position_embeddings = 0;
        uint64_t vocab_size = 0;
        float layer_norm_eps = 0.0f;
        uint64_t relative_attention_num_buckets = 32;
        uint64_t relative_attention_max_distance = 128;
    };

    Fields fields;

    static Result<MpnetConfig> deserialize(std::string_view text);

    // Position offset 2 (positions count from padding_idx + 1); the
    // relative-attention bucket count in `relative_attention_num_buckets`.
    ModelMetadata metadata() const override;
    // The pooler's dense weight and bias fill the final-norm names.
    ModelLayout layout() const override;
    std::string_view model_type() const override { return "mpnet"; }
    uint64_t intermediate_size() const override;
};

}  // namespace vemrix

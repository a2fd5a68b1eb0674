// MistralConfig: the configuration of a Mistral decoder, from config.json or
// from GGUF metadata. A sibling of LlamaConfig: no tie_word_embeddings,
// torch_dtype or attention_dropout, an optional rope_theta and a sliding window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/config/model_config.h"
#include "engine/config/rope_scaling_config.h"
#include "engine/weights/model_weights.h"
#include "engine/weights/weight_loader.h"

namespace vemrix {

// Fields in declaration order (positional form, missing-field order).
struct MistralConfigFields {
    uint64_t hidden_size = 0;              // required
    uint64_t num_hidden_layers = 0;        // required
    uint64_t num_attention_heads = 0;      // required
    uint64_t num_key_value_heads = 0;      // required
    uint64_t intermediate_size = 0;        // required
    uint64_t vocab_size = 0;               // required
    uint64_t max_position_embeddings = 0;  // required
    float rms_norm_eps = 1e-5f;
    std::string hidden_act = "silu";
    std::optional<float> rope_theta;  // no default of its own
    std::optional<RopeScalingConfig> rope_scaling;
    std::optional<uint64_t> head_dim;
    std::optional<uint64_t> sliding_window;  // carried as read
    uint32_t bos_token_id = 0;               // required; "empty" for []
    std::vector<uint32_t> eos_token_id;      // required; [] is accepted
    std::optional<uint32_t> pad_token_id;
    std::vector<std::string> architectures;
    std::string config_model_type;  // the "model_type" key
    bool attention_bias = false;
    bool use_cache = true;

    bool operator==(const MistralConfigFields&) const = default;
};

class MistralConfig final : public ModelConfig, public MistralConfigFields {
  public:
    using MistralConfigFields::hidden_size;
    using MistralConfigFields::intermediate_size;
    using MistralConfigFields::max_position_embeddings;
    using MistralConfigFields::num_attention_heads;
    using MistralConfigFields::vocab_size;

    MistralConfig() = default;
    explicit MistralConfig(MistralConfigFields fields) : MistralConfigFields(std::move(fields)) {}

    // The whole config.json text; messages name "struct MistralConfig". The
    // head geometry is checked as for LlamaConfig.
    static Result<MistralConfig> deserialize(std::string_view text);
    // GGUF: from the metadata (keys under "general.architecture", else
    // "llama."); model_type is always "mistral". Others: from `config_json`.
    static Result<std::shared_ptr<const MistralConfig>> load(
        const WeightLoader& loader, std::optional<std::string_view> config_json);

    // rope_theta is 10000 when the configuration has none; activation Silu.
    ModelMetadata metadata() const override;
    // The Llama names; the LM head is always "lm_head.weight".
    ModelLayout layout() const override;
    std::string_view model_type() const override { return "mistral"; }
};

Result<std::shared_ptr<const MistralConfig>> load_mistral_config_closure(
    const ModelWeights& weights);

}  // namespace vemrix

// LlamaConfig: the configuration of a Llama decoder, from config.json or from
// GGUF metadata. Its 22 fields are shared with PhiConfig and QwenConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/cpu/kernels/activations.h"
#include "engine/config/model_config.h"
#include "engine/config/rope_scaling_config.h"
#include "engine/weights/model_weights.h"
#include "engine/weights/weight_loader.h"

namespace vemrix {

// The fields of a Llama-style configuration in declaration order (the order
// of the positional form and of the missing-field checks). Defaults are
// Llama's; Phi-3 and Qwen2 change four of them.
struct LlamaConfigFields {
    uint64_t hidden_size = 0;              // required
    uint64_t num_hidden_layers = 0;        // required
    uint64_t num_attention_heads = 0;      // required
    uint64_t num_key_value_heads = 0;      // required
    uint64_t intermediate_size = 0;        // required
    uint64_t vocab_size = 0;               // required
    uint64_t max_position_embeddings = 0;  // required
    float rms_norm_eps = 1e-5f;
    std::string hidden_act = "silu";
    float rope_theta = 500000.0f;
    std::optional<RopeScalingConfig> rope_scaling;
    std::optional<uint64_t> head_dim;
    uint32_t bos_token_id = 0;             // required; one id or the first of an array
    std::vector<uint32_t> eos_token_id;    // required; one id or an array
    std::optional<uint32_t> pad_token_id;  // an integer or null (no array)
    bool tie_word_embeddings = true;
    std::vector<std::string> architectures;
    // The "model_type" key (named apart from ModelConfig::model_type()).
    std::string config_model_type;
    std::optional<std::string> torch_dtype;
    bool attention_bias = false;
    float attention_dropout = 0.0f;
    bool use_cache = true;

    bool operator==(const LlamaConfigFields&) const = default;
};

// Reads a Llama-style config.json (`record_name` names the record in the
// reader's messages, `initial` holds the family's defaults), then checks the
// head geometry (zero heads, key/value heads that do not divide the heads, a
// hidden size that does not split into the heads and a head_dim other than
// hidden / heads are errors).
Result<LlamaConfigFields> read_llama_style_config(std::string_view text,
                                                  std::string_view record_name,
                                                  const LlamaConfigFields& initial);

// GGUF metadata of a Llama-style family. The architecture prefix is
// "general.architecture", else `default_arch`; with `llama_fallback` a key
// missing under that prefix is looked up under "llama." too.
struct LlamaStyleGgufDefaults {
    std::string_view default_arch;
    bool llama_fallback = false;
    uint64_t default_original_context = 8192;
    // head_count_kv missing: heads / kv_divisor (Llama 4, the others 1).
    uint64_t kv_divisor = 1;
    // feed_forward_length missing: this, or 4 × embedding_length when none.
    std::optional<uint64_t> default_intermediate_size;
    uint32_t default_vocab_size = 0;
    uint32_t default_context_length = 0;
    float default_rms_norm_eps = 1e-5f;
    float default_rope_theta = 0.0f;
    uint32_t bos_token_id = 0;
    std::vector<uint32_t> eos_token_id;
    std::optional<uint32_t> pad_token_id;
    bool attention_bias = false;
    std::string architecture_entry;  // "LlamaForCausalLM", ...
};
Result<LlamaConfigFields> read_llama_style_gguf(const WeightLoader& loader,
                                                const LlamaStyleGgufDefaults& defaults);

// The end ids of a GGUF file that names `file_id`: the family's ids that fit
// the vocabulary, in their order, with the file's id put first when it is not
// among them. A family's own file thus keeps the family's stop set (the first
// id is what `eos_token_id` reports), and a file of another model still ends
// on its own id.
std::vector<uint32_t> gguf_end_ids(uint32_t file_id, const std::vector<uint32_t>& family_ids,
                                   uint64_t vocab_size);

// The metadata of a Llama-style record (pre-norm RMSNorm, rotary positions)
// whose feed-forward uses `activation`.
ModelMetadata llama_style_metadata(const LlamaConfigFields& f, Activation activation);

// Names that are both a field and a ModelConfig getter: a record that derives
// from both says which one its own name means.
#define VEMRIX_LLAMA_STYLE_FIELD_NAMES                \
    using LlamaConfigFields::hidden_size;             \
    using LlamaConfigFields::num_attention_heads;     \
    using LlamaConfigFields::vocab_size;              \
    using LlamaConfigFields::max_position_embeddings; \
    using LlamaConfigFields::intermediate_size;

class LlamaConfig final : public ModelConfig, public LlamaConfigFields {
  public:
    // The record's fields by their names; the ModelConfig getters of the same
    // names stay available through a ModelConfig reference.
    VEMRIX_LLAMA_STYLE_FIELD_NAMES
    LlamaConfig() = default;
    explicit LlamaConfig(LlamaConfigFields fields) : LlamaConfigFields(std::move(fields)) {}

    // The whole config.json text. Errors end in " at line {} column {}".
    static Result<LlamaConfig> deserialize(std::string_view text);
    // GGUF checkpoints: from the metadata (the text is not read); others:
    // from `config_json` ("Safetensors requires config.json" without one).
    static Result<std::shared_ptr<const LlamaConfig>> load(
        const WeightLoader& loader, std::optional<std::string_view> config_json);

    ModelMetadata metadata() const override;
    ModelLayout layout() const override;
    std::string_view model_type() const override { return "llama"; }
};

// LlamaConfig::load over an opened model (its loader and configuration text).
Result<std::shared_ptr<const LlamaConfig>> load_llama_config_closure(const ModelWeights& weights);

}  // namespace vemrix

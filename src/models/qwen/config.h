// QwenConfig: the configuration of a Qwen2 decoder (the Llama-style record
// with Qwen2 defaults, attention biases on the query/key/value projections).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/llama/config.h"

namespace vemrix {

// Defaults of a Qwen2-style config.json: the Llama ones except rms_norm_eps
// 1e-6, rope_theta 1e6, tie_word_embeddings false and attention_bias true.
LlamaConfigFields qwen_style_json_defaults();
// GGUF defaults of the Qwen2 and Phi-3 loaders ("llama." keys as a second
// try, 151936 tokens, 32768 positions, ids 151643 / [151643, 151645]).
LlamaStyleGgufDefaults qwen_style_gguf_defaults(std::string_view default_arch,
                                                std::string architecture_entry);

class QwenConfig final : public ModelConfig, public LlamaConfigFields {
  public:
    VEMRIX_LLAMA_STYLE_FIELD_NAMES
    QwenConfig() : LlamaConfigFields(qwen_style_json_defaults()) {}
    explicit QwenConfig(LlamaConfigFields fields) : LlamaConfigFields(std::move(fields)) {}

    // The whole config.json text; messages name "struct QwenConfig".
    static Result<QwenConfig> deserialize(std::string_view text);
    // GGUF: from the metadata ("general.architecture", else "qwen2"); others:
    // from `config_json` ("Safetensors requires config.json" without one).
    static Result<std::shared_ptr<const QwenConfig>> load(
        const WeightLoader& loader, std::optional<std::string_view> config_json);

    ModelMetadata metadata() const override;
    // The Llama names with query/key/value biases.
    ModelLayout layout() const override;
    std::string_view model_type() const override { return "qwen2"; }
};

Result<std::shared_ptr<const QwenConfig>> load_qwen_config_closure(const ModelWeights& weights);

}  // namespace vemrix

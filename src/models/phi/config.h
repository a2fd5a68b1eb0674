// PhiConfig: the configuration of a Phi-3 decoder (the Llama-style record with
// Qwen2-style defaults; fused query/key/value and gate/up weights).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "models/llama/config.h"

namespace vemrix {

class PhiConfig final : public ModelConfig, public LlamaConfigFields {
  public:
    VEMRIX_LLAMA_STYLE_FIELD_NAMES
    PhiConfig();
    explicit PhiConfig(LlamaConfigFields fields) : LlamaConfigFields(std::move(fields)) {}

    // The whole config.json text; messages name "struct PhiConfig".
    static Result<PhiConfig> deserialize(std::string_view text);
    // GGUF: from the metadata ("general.architecture", else "phi3"), with the
    // Qwen2 defaults; others: from `config_json`.
    static Result<std::shared_ptr<const PhiConfig>> load(
        const WeightLoader& loader, std::optional<std::string_view> config_json);

    ModelMetadata metadata() const override;
    // The Llama names, except that query, key and value are row ranges of
    // "qkv_proj.weight" (query H rows, key and value KV·D rows each) and gate
    // and up are ranges of "gate_up_proj.weight" (I rows each).
    ModelLayout layout() const override;
    std::string_view model_type() const override { return "phi3"; }
};

Result<std::shared_ptr<const PhiConfig>> load_phi_config_closure(const ModelWeights& weights);

}  // namespace vemrix

// MistralModel: the decoder model of Mistral checkpoints ("mistral"), the Llama-style model
// with this family's stop set, generation settings and cache rule.
#pragma once

#include <memory>

#include "models/llama/llama_style_model.h"
#include "models/mistral/config.h"

namespace vemrix {

class MistralModel final : public LlamaStyleModel {
  public:
    static const LlamaFamily& family_data();

    explicit MistralModel(LlamaStyleParts parts)
        : LlamaStyleModel(family_data(), std::move(parts)) {}

    static Result<LlamaStyleConfigRead> read_config(const ModelWeights& weights) {
        return llama_style_config_read(load_mistral_config_closure(weights));
    }

    static Result<std::shared_ptr<const MistralModel>> load(
        const std::filesystem::path& path, std::optional<ModelType> model_type = std::nullopt,
        Device device = Device::Cpu, std::shared_ptr<WgpuContext> context = nullptr,
        const std::optional<LoadConfig>& options = std::nullopt) {
        return load_llama_family_model<MistralModel>(path, model_type, device, std::move(context),
                                                     options);
    }
};

}  // namespace vemrix

// PhiModel: the decoder model of Phi-3 checkpoints ("phi3"), the Llama-style model
// with this family's stop set, generation settings and cache rule.
#pragma once

#include <memory>

#include "models/llama/llama_style_model.h"
#include "models/phi/config.h"

namespace vemrix {

class PhiModel final : public LlamaStyleModel {
  public:
    static const LlamaFamily& family_data();

    explicit PhiModel(LlamaStyleParts parts) : LlamaStyleModel(family_data(), std::move(parts)) {}

    static Result<LlamaStyleConfigRead> read_config(const ModelWeights& weights) {
        return llama_style_config_read(load_phi_config_closure(weights));
    }

    static Result<std::shared_ptr<const PhiModel>> load(
        const std::filesystem::path& path, std::optional<ModelType> model_type = std::nullopt,
        Device device = Device::Cpu, std::shared_ptr<WgpuContext> context = nullptr,
        const std::optional<LoadConfig>& options = std::nullopt) {
        return load_llama_family_model<PhiModel>(path, model_type, device, std::move(context),
                                                 options);
    }
};

}  // namespace vemrix

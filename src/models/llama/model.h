// LlamaModel: the decoder model of Llama checkpoints ("llama").
#pragma once

#include <memory>

#include "models/llama/config.h"
#include "models/llama/llama_style_model.h"

namespace vemrix {

// Binds the shared Llama-style decoder to this family's data and configuration reader. The static
// load passes the class itself as the template argument of the shared loader, so the result is
// typed as LlamaModel, and the constructor joins the finished parts with family_data() in the base
// class.
class LlamaModel final : public LlamaStyleModel {
  public:
    static const LlamaFamily& family_data();

    explicit LlamaModel(LlamaStyleParts parts) : LlamaStyleModel(family_data(), std::move(parts)) {}

    static Result<LlamaStyleConfigRead> read_config(const ModelWeights& weights) {
        return llama_style_config_read(load_llama_config_closure(weights));
    }

    static Result<std::shared_ptr<const LlamaModel>> load(
        const std::filesystem::path& path, std::optional<ModelType> model_type = std::nullopt,
        Device device = Device::Cpu, std::shared_ptr<WgpuContext> context = nullptr,
        const std::optional<LoadConfig>& options = std::nullopt) {
        return load_llama_family_model<LlamaModel>(path, model_type, device, std::move(context),
                                                   options);
    }
};

}  // namespace vemrix

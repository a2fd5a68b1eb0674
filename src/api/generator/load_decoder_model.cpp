/*
 * Picks the weight format for a model, makes sure its files are in the cache and hands them to the
 * loader of its architecture. One GGUF decision feeds the presence checks, the fetch and the
 * choice of the load path; if these disagreed, a folder could pass as complete while the loader
 * looked for other files. The architecture is checked before any file or network work, and the GPU
 * context is settled after the fetch.
 */
#include "api/generator/load_decoder_model.h"

#include <fmt/format.h>

#include "engine/base/log.h"
#include "engine/gpu/device/context.h"
#include "engine/hub/model_fetch.h"
#include "models/gpt2/model.h"
#include "models/llama/model.h"
#include "models/mistral/model.h"
#include "models/phi/model.h"
#include "models/qwen/model.h"

namespace vemrix {

namespace {

constexpr std::string_view kDecoderLoaderLogTarget =
    "vemrix_transformers::pipeline::decoder::loader";

// Gives the differently typed loader results one common type. The pointer is moved into a pointer
// to the base interface, so both the model and its ownership carry over without a copy; an error
// passes through unchanged.
template <typename M>
Result<std::shared_ptr<const DecoderLanguageModel>> as_decoder(Result<std::shared_ptr<const M>> r) {
    if (!r.ok()) return std::move(r).error();
    return std::shared_ptr<const DecoderLanguageModel>(std::move(r).value());
}

}  // namespace

bool load_prefers_gguf(const LoadConfig& config, const ModelInfo& info) {
    const bool quantized = config.weight_dtype && (*config.weight_dtype == DType::Q8_0 ||
                                                   *config.weight_dtype == DType::Q4_K ||
                                                   *config.weight_dtype == DType::Q6_K);
    // A listed GGUF file is a condition for both reasons: Q4_K on an entry without one still gives
    // false, and the load then works from the folder.
    return (quantized || config.prefer_gguf) && info.gguf_url.has_value();
}

bool decoder_prefers_gguf(const LoadConfig& config, ModelType model_type) {
    return model_type.architecture() != ModelArchitecture::GPT &&
           load_prefers_gguf(config, model_type.info());
}

bool decoder_files_present(const LoadConfig& config, const std::filesystem::path& cache_root,
                           ModelType model_type) {
    return model_files_present(model_type.cache_folder_name(cache_root), model_type.info(),
                               decoder_prefers_gguf(config, model_type));
}

bool decoder_files_exist(const LoadConfig& config, const std::filesystem::path& cache_root,
                         ModelType model_type) {
    return model_files_exist(model_type.cache_folder_name(cache_root), model_type.info(),
                             decoder_prefers_gguf(config, model_type));
}

Result<std::shared_ptr<const DecoderLanguageModel>> load_decoder_model(
    const LoadConfig& load_config, const std::filesystem::path& cache_root,
    std::shared_ptr<WgpuContext> context, Device device, ModelType model_type,
    DownloadPolicy policy) {
    const ModelArchitecture arch = model_type.architecture();
    // Turns unsupported architectures away before anything is downloaded. Keep this list in step
    // with the switch at the end: a new architecture added only there is rejected here, and one
    // added only here is fetched first and then fails.
    switch (arch) {
        case ModelArchitecture::Llama:
        case ModelArchitecture::Qwen2:
        case ModelArchitecture::Mistral:
        case ModelArchitecture::Phi3:
        case ModelArchitecture::GPT:
            break;
        default:
            return make_error("architecture {} is not supported for text generation",
                              architecture_debug_name(arch));
    }

    const ModelInfo info = model_type.info();
    const std::filesystem::path folder = model_type.cache_folder_name(cache_root);
    const bool gguf = decoder_prefers_gguf(load_config, model_type);
    if (gguf)
        VEMRIX_INFO(kDecoderLoaderLogTarget,
                    "Configuration requests quantization. Preferring GGUF format.");
    // A complete folder is used as it is: nothing touches the network. Any
    // other is completed first (unless the policy forbids it); files already
    // there and readable are not fetched again.
    if (policy != DownloadPolicy::Never &&
        !decoder_files_present(load_config, cache_root, model_type)) {
        // The last argument is the quiet flag. The returned path is not needed, because the source
        // is worked out from the folder below.
        VEMRIX_TRY(std::filesystem::path weights_path, fetch_model_files(folder, info, gguf, true));
        (void)weights_path;
    }

    // Comes after the fetch, so a failed download costs no GPU setup. A context passed in by the
    // caller is used as it is.
    if (device == Device::Wgpu && !context) {
        VEMRIX_TRY(context, WgpuContext::create());
    }
    VEMRIX_INFO(kDecoderLoaderLogTarget, "Loading from {:?}", folder.string());
    VEMRIX_INFO(kDecoderLoaderLogTarget, "Model {:?}", model_type.cli_name());

    const LoadConfig& options = load_config;
    std::filesystem::path source = folder;
    // Existence is tested again because under Never nothing has been fetched: without model.gguf
    // the loader gets the folder instead.
    if (gguf && std::filesystem::exists(folder / "model.gguf")) source = folder / "model.gguf";
    // Each case moves the context away, which is fine because exactly one of them runs.
    switch (arch) {
        case ModelArchitecture::Llama:
            return as_decoder(
                LlamaModel::load(source, model_type, device, std::move(context), options));
        case ModelArchitecture::Qwen2:
            return as_decoder(
                QwenModel::load(source, model_type, device, std::move(context), options));
        case ModelArchitecture::Mistral:
            return as_decoder(
                MistralModel::load(source, model_type, device, std::move(context), options));
        case ModelArchitecture::Phi3:
            return as_decoder(
                PhiModel::load(source, model_type, device, std::move(context), options));
        case ModelArchitecture::GPT:
            // Takes the folder rather than `source`; the two are equal here, since the GGUF choice
            // is false for this architecture.
            return as_decoder(
                Gpt2Model::load(folder, model_type, device, std::move(context), options));
        default:
            break;
    }
    return make_error("architecture {} is not supported for text generation",
                      architecture_debug_name(arch));
}

}  // namespace vemrix

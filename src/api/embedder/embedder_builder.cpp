/*
 * Builds an embedder from either a model directory or a catalogue key, and a set directory wins.
 * Both routes settle the model type and check its suitability before obtaining a GPU context, and
 * load the encoder last. The catalogue route also brings the files into the cache in two passes.
 * Each step returns at its first failure, translated into an embedder error.
 */
#include "api/embedder/embedder_builder.h"

#include <system_error>
#include <utility>

#include "api/download/complete_model_files.h"
#include "api/model_checks/model_family_detection.h"
#include "engine/hub/model_cache.h"

namespace vemrix {

namespace {

// Step G: the builder's context or a new one on the GPU device; none on the CPU.
EmbedderResult<std::shared_ptr<WgpuContext>> embedder_gpu_context(
    Device device, std::shared_ptr<WgpuContext> given) {
    // On the CPU a context set on the builder is ignored and the result is a successful null
    // pointer, not an error.
    if (device != Device::Wgpu) return std::shared_ptr<WgpuContext>();
    if (given) return given;
    auto created = WgpuContext::create();
    if (!created.ok()) return EmbedderError::GpuUnavailable();
    return std::move(created).value();
}

}  // namespace

EmbedderResult<Embedder> EmbedderBuilder::build() && {
    const bool gpu = device == Device::Wgpu;
    if (model_path) {
        const std::filesystem::path& dir = *model_path;
        const std::string shown = path_display_text(dir);
        std::error_code ec;
        // The error_code overload of status keeps a file system failure from throwing out of
        // build.
        if (!std::filesystem::exists(std::filesystem::status(dir, ec))) {
            return EmbedderError::InvalidConfig("model path not found: " + shown);
        }
        // Checked in this order, so when both files are missing the message names config.json. The
        // check precedes type detection, which depends on that file.
        for (const char* file : {"config.json", "tokenizer.json"}) {
            if (!std::filesystem::exists(std::filesystem::status(dir / file, ec))) {
                return EmbedderError::InvalidConfig(std::string(file) + " not found in " + shown);
            }
        }
        auto type = Embedder::detect_model_type(dir);
        if (!type.ok()) return std::move(type).error();
        auto valid = Embedder::validate_model(*type);
        if (!valid.ok()) return std::move(valid).error();
        auto ctx = embedder_gpu_context(device, std::move(context));
        if (!ctx.ok()) return std::move(ctx).error();
        auto loaded =
            SentenceEncoder::load(dir, device, std::move(ctx).value(), load_config, *type);
        if (!loaded.ok()) return EmbedderError::LoadFailed(shown, std::move(loaded).error());
        return Embedder(std::move(loaded).value(), defaults, gpu, *type);
    }

    auto resolved = ModelType::resolve(model);
    if (!resolved.ok()) return EmbedderError::UnknownModel(resolved.error().message());
    const ModelType type = *resolved;
    auto valid = Embedder::validate_model(type);
    if (!valid.ok()) return std::move(valid).error();
    // Resolved once and passed to both file passes, so they work on the same cache root.
    auto root = cache_dir_or_default(cache_dir);
    if (!root.ok()) return EmbedderError::InvalidConfig(root.error().message());
    auto ensured = ensure_model_downloaded(*root, type, download_policy, quiet);
    // Two layers of result: the outer failure is reported as a configuration error, while the
    // inner one keeps its task kind through from_task_error.
    if (!ensured.ok()) return EmbedderError::InvalidConfig(ensured.error().message());
    if (!ensured->ok()) return EmbedderError::from_task_error(ensured->error());
    // Comes after the download, so a GPU failure here can leave the fetched files in the cache.
    auto ctx = embedder_gpu_context(device, std::move(context));
    if (!ctx.ok()) return std::move(ctx).error();
    auto folder = complete_model_files(*root, type, download_policy);
    // Failure in the second pass counts as a load failure, not a download failure, and names the
    // model by the key as the builder holds it.
    if (!folder.ok()) return EmbedderError::LoadFailed(model, std::move(folder).error());
    auto loaded = SentenceEncoder::load(*folder, device, std::move(ctx).value(), load_config, type);
    if (!loaded.ok()) return EmbedderError::LoadFailed(model, std::move(loaded).error());
    return Embedder(std::move(loaded).value(), defaults, gpu, type);
}

}  // namespace vemrix

/*
 * Builds a Reranker along one of two roads, after settling the GPU context both share. A set
 * model_path wins over the catalogue key: the directory is checked for its two required files and
 * loaded without a catalogue type. Otherwise the key is resolved, checked for suitability, its
 * files are fetched into the cache and the model is loaded from there. The steps return at the
 * first failure, so an unknown or unsuitable model is refused before the cache is touched.
 */
#include "api/reranker/reranker_builder.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "api/download/complete_model_files.h"
#include "api/model_checks/model_family_detection.h"
#include "engine/hub/model_cache.h"

namespace vemrix {

namespace {

// The last name component of a directory path ("custom" for the root, "."
// or a path ending in "..").
std::string reranker_dir_name(const std::filesystem::path& dir) {
    std::filesystem::path p = dir;
    // A trailing slash leaves filename() empty: "models/ce/" becomes "models/ce" and yields "ce".
    // The root stays nameless and falls through to "custom".
    if (!p.empty() && !p.has_filename()) p = p.parent_path();  // a trailing "/"
    const std::filesystem::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return "custom";
    return path_display_text(name);
}

}  // namespace

RerankerResult<Reranker> RerankerBuilder::build() && {
    const bool gpu = device == Device::Wgpu;
    std::shared_ptr<WgpuContext> ctx;
    if (gpu) {
        if (context) {
            // A context supplied by the caller is reused; one is created just when none was given.
            ctx = std::move(context);
        } else {
            auto created = WgpuContext::create();
            if (!created.ok()) return RerankerError::GpuUnavailable();
            ctx = std::move(created).value();
        }
    }
    // Drops the builder's reference even for a CPU build, so a supplied context is not kept alive
    // by the spent builder.
    context.reset();

    if (model_path) {
        const std::filesystem::path& dir = *model_path;
        const std::string shown = path_display_text(dir);
        std::error_code ec;
        // The error_code overload keeps a failed lookup from throwing.
        if (!std::filesystem::exists(std::filesystem::status(dir, ec))) {
            return RerankerError::ModelPathNotFound(shown);
        }
        for (const char* file : {"config.json", "tokenizer.json"}) {
            if (!std::filesystem::exists(std::filesystem::status(dir / file, ec))) {
                return RerankerError::InvalidConfig(std::string(file) + " not found in " + shown);
            }
        }
        if (!quiet) fmt::print(stderr, "Loading reranker from {}...\n", shown);
        auto loaded = CrossEncoder::load(dir, device, ctx, load_config, std::nullopt);
        if (!loaded.ok()) return RerankerError::LoadFailed(shown, std::move(loaded).error());
        // The load above received ctx by name, so it may be moved into the Reranker only now.
        return Reranker(std::move(loaded).value(), defaults, reranker_dir_name(dir), std::move(ctx),
                        gpu, std::nullopt);
    }

    auto resolved = ModelType::resolve(model);
    if (!resolved.ok()) return RerankerError::UnknownModel(resolved.error().message());
    const ModelType type = *resolved;
    // Must precede the download, so that no files are fetched for a model that can't rerank.
    auto valid = Reranker::validate_model(type);
    if (!valid.ok()) return std::move(valid).error();
    auto root = cache_dir_or_default(cache_dir);
    if (!root.ok()) return RerankerError::InvalidConfig(root.error().message());
    auto ensured = ensure_model_downloaded(*root, type, download_policy, quiet);
    if (!ensured.ok()) return RerankerError::InvalidConfig(ensured.error().message());
    // Two layers of failure: the outer result failing gives InvalidConfig, while the inner one
    // carries a TaskError that is translated by kind.
    if (!ensured->ok()) return RerankerError::from_task_error(ensured->error());
    auto folder = complete_model_files(*root, type, download_policy);
    if (!folder.ok()) return RerankerError::LoadFailed(model, std::move(folder).error());
    auto loaded = CrossEncoder::load(*folder, device, ctx, load_config, type);
    if (!loaded.ok()) return RerankerError::LoadFailed(model, std::move(loaded).error());
    return Reranker(std::move(loaded).value(), defaults, model, std::move(ctx), gpu, type);
}

}  // namespace vemrix

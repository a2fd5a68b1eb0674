// RerankerBuilder: the settings of a reranker build. A model comes either
// from a directory (model_path; no family or suitability check) or from the
// catalogue by key, whose files are brought into the model cache first.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/download/ensure_model_downloaded.h"
#include "api/reranker/reranker.h"
#include "engine/gpu/device/context.h"
#include "engine/config/load_config.h"
#include "engine/config/execution_plan.h"

namespace vemrix {

struct RerankerBuilder {
    static constexpr const char* kDefaultModel = "minilm-l6-v2-cross-encoder";

    std::string model = kDefaultModel;
    std::optional<std::filesystem::path> model_path;
    std::optional<std::filesystem::path> cache_dir;
    Device device = Device::Cpu;
    std::shared_ptr<WgpuContext> context;
    RerankOptions defaults;
    std::optional<LoadConfig> load_config;
    // Silences the loading line of the directory road and the download
    // notice and progress.
    bool quiet = false;
    DownloadPolicy download_policy = DownloadPolicy::IfMissing;

    RerankerBuilder() = default;
    explicit RerankerBuilder(std::string model_key) : model(std::move(model_key)) {}

    // Consumes the builder; the GPU context is made before anything else.
    RerankerResult<Reranker> build() &&;
};

}  // namespace vemrix

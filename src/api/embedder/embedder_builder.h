// EmbedderBuilder: the settings of an embedder build. A model comes either
// from a directory (model_path) or from the catalogue by key, whose files
// are brought into the model cache first (downloaded unless the policy is
// Never).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/download/ensure_model_downloaded.h"
#include "api/embedder/embedder.h"
#include "engine/gpu/device/context.h"
#include "engine/config/load_config.h"
#include "engine/config/execution_plan.h"

namespace vemrix {

struct EmbedderBuilder {
    static constexpr const char* kDefaultModel = "minilm-l6-v2";

    // Catalogue key; not looked at when model_path is set.
    std::string model = kDefaultModel;
    // A model directory: no catalogue, cache or download.
    std::optional<std::filesystem::path> model_path;
    // Root of the model cache; unset: the default cache directory.
    std::optional<std::filesystem::path> cache_dir;
    Device device = Device::Cpu;
    // A GPU context to reuse instead of creating one (GPU device only).
    std::shared_ptr<WgpuContext> context;
    EmbedOptions defaults;
    std::optional<LoadConfig> load_config;
    // Silences the download notice and progress lines.
    bool quiet = false;
    DownloadPolicy download_policy = DownloadPolicy::IfMissing;

    EmbedderBuilder() = default;
    explicit EmbedderBuilder(std::string model_key) : model(std::move(model_key)) {}

    // Consumes the builder. No partial embedder is ever returned and
    // nothing is printed on failure.
    EmbedderResult<Embedder> build() &&;
};

}  // namespace vemrix

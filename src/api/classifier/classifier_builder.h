// ClassifierBuilder: the settings of a classifier load. A model comes either
// from a directory (model_path) or from the catalogue by key, whose files are
// brought into the model cache first (downloaded unless the policy is Never).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/classifier/classifier.h"
#include "api/download/ensure_model_downloaded.h"
#include "engine/gpu/device/context.h"
#include "engine/config/load_config.h"
#include "engine/config/execution_plan.h"
#include "engine/tensor/dtype.h"

namespace vemrix {

struct ClassifierBuilder {
    static constexpr const char* kDefaultModel = "distilbert-sentiment";

    std::string model = kDefaultModel;
    std::optional<std::filesystem::path> model_path;
    std::optional<std::filesystem::path> cache_dir;
    Device device = Device::Cpu;
    std::shared_ptr<WgpuContext> context;
    std::optional<LoadConfig> load_config;
    // Silences the loading line of the directory road and the download
    // notice and progress.
    bool quiet = false;
    DownloadPolicy download_policy = DownloadPolicy::IfMissing;
    // The caller's label names, one per model output, in output order.
    std::optional<std::vector<std::string>> labels;
    // Forces multi-label (true) or single-label (false) scoring; unset: the
    // model configuration decides.
    std::optional<bool> multi_label;
    ClassifyOptions defaults;
    // Written into the weight element type of the loading settings.
    std::optional<DType> dtype;

    ClassifierBuilder() = default;
    explicit ClassifierBuilder(std::string model_key) : model(std::move(model_key)) {}
};

}  // namespace vemrix

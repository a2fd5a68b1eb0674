#include "api/download/ensure_model_downloaded.h"

#include <fmt/format.h>

#include "engine/hub/model_cache.h"
#include "engine/hub/model_fetch.h"

namespace vemrix {

Result<TaskResult<std::filesystem::path>> ensure_model_downloaded(
    const std::optional<std::filesystem::path>& cache_dir, ModelType model, DownloadPolicy policy,
    bool quiet) {
    VEMRIX_TRY(std::filesystem::path root, cache_dir_or_default(cache_dir));
    const std::filesystem::path folder = model.cache_folder_name(root);
    if (model.is_downloaded(root)) return TaskResult<std::filesystem::path>(folder);
    const std::string key(model.cli_name());
    if (policy == DownloadPolicy::Never) {
        // Every file is there but one cannot be read: nothing may be fetched
        // again, and the load says which file it cannot read.
        if (model_files_exist(folder, model.info(), false))
            return TaskResult<std::filesystem::path>(folder);
        return TaskResult<std::filesystem::path>(TaskError::ModelNotDownloaded(key));
    }
    if (!quiet) fmt::print(stderr, "Downloading model '{}'...\n", key);
    auto fetched = fetch_model_files(folder, model.info(), false, quiet);
    if (!fetched.ok()) {
        return TaskResult<std::filesystem::path>(TaskError::DownloadFailed(key, fetched.error()));
    }
    return TaskResult<std::filesystem::path>(folder);
}

}  // namespace vemrix

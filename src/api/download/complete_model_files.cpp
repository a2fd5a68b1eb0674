/*
 * Returns the model's cache folder after fetching whatever is still missing, unless the policy
 * forbids it or nothing is left to fetch.
 */
#include "api/download/complete_model_files.h"

#include "engine/hub/model_fetch.h"

namespace vemrix {

Result<std::filesystem::path> complete_model_files(const std::filesystem::path& cache_root,
                                                   ModelType model, DownloadPolicy policy) {
    const std::filesystem::path folder = model.cache_folder_name(cache_root);
    if (policy == DownloadPolicy::Never) return folder;
    const ModelInfo info = model.info();
    if (optional_model_files_settled(folder, info) && model_files_present(folder, info, false))
        return folder;
    // A failed fetch returns its error from here, so the folder is not handed out.
    VEMRIX_TRY_STATUS(fetch_model_files(folder, info, false, true));
    return folder;
}

}  // namespace vemrix

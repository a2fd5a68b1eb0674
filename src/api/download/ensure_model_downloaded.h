// Making a catalogue model available in the cache before a task loads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "api/errors/task_error.h"
#include "engine/base/result.h"
#include "engine/hub/registry.h"

namespace vemrix {

enum class DownloadPolicy : std::uint8_t {
    IfMissing = 0,  // download when the folder is not complete
    Never = 1,      // a folder that is not complete is an error
};

// The model folder under the cache root (the caller's directory, else the
// default), downloading the entry's files first when they are missing or
// cannot be read (ModelType::is_downloaded) and the policy allows. Under
// Never a folder that holds every file is used even when one of them cannot
// be read, so that the load's error names that file. The cache-root failure ("No cache directory
// found on system") is the outer error; the two task failures are the inner one.
Result<TaskResult<std::filesystem::path>> ensure_model_downloaded(
    const std::optional<std::filesystem::path>& cache_dir, ModelType model, DownloadPolicy policy,
    bool quiet);

}  // namespace vemrix

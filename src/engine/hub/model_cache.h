// Where catalogue models live on disk: the cache root and its model folders.
// The folder operations themselves are members of ModelType (registry.h).
#pragma once

#include "engine/text/utf8.h"

#include <filesystem>
#include <optional>

#include "engine/base/result.h"

namespace vemrix {

// VEMRIX_CACHE_DIR verbatim when set and valid UTF-8, else the per-user cache
// directory joined with "vemrix" (Library/Caches on macOS, $XDG_CACHE_HOME or
// ~/.cache elsewhere). Fails with "No cache directory found on system".
Result<std::filesystem::path> default_cache_dir();
// The same operation under the name the task builders use.
Result<std::filesystem::path> common_default_cache_dir();
// The caller's directory unchanged when given, else default_cache_dir().
Result<std::filesystem::path> cache_dir_or_default(const std::optional<std::filesystem::path>& dir);


}  // namespace vemrix

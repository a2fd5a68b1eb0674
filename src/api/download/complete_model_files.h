// The second pass over a catalogue model's files after the cache check: any
// file still missing (the optional sentence_bert_config.json among them) is
// fetched quietly. A folder that is complete and whose optional file is
// settled (there, or known to be absent from the hub) is used without any
// request. Under the Never policy nothing is fetched: the folder is used as it
// stands, without network use.
#pragma once

#include <filesystem>

#include "api/download/ensure_model_downloaded.h"
#include "engine/base/result.h"
#include "engine/hub/registry.h"

namespace vemrix {

// The model folder under `cache_root`.
Result<std::filesystem::path> complete_model_files(const std::filesystem::path& cache_root,
                                                   ModelType model, DownloadPolicy policy);

}  // namespace vemrix

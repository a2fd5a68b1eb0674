// All files of one catalogue entry into its model folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/hub/registry.h"

namespace vemrix {

// Fetches tokenizer.json, config.json, the optional sentence_bert_config.json
// and the weights (model.gguf when `prefer_gguf` and the entry has one, else
// model.safetensors or the shard index with its shards). Returns the path of
// the weights file. Files already present are not fetched again. Blocks.
Result<std::filesystem::path> fetch_model_files(const std::filesystem::path& folder,
                                                const ModelInfo& info, bool prefer_gguf,
                                                bool quiet);

// The sorted, de-duplicated shard names of an index file's "weight_map";
// fails with "Invalid index.json" without an object "weight_map", and on a
// name that would leave the model folder.
Result<std::vector<std::string>> shard_names_from_index(const std::string& index_text);

}  // namespace vemrix

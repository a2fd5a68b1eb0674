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
// the weights file. Files already present are not fetched again, except a
// safetensors weights file that is cut short (safetensors_file_cut_short),
// which is fetched anew. Blocks.
Result<std::filesystem::path> fetch_model_files(const std::filesystem::path& folder,
                                                const ModelInfo& info, bool prefer_gguf,
                                                bool quiet);

// The sorted, de-duplicated shard names of an index file's "weight_map";
// fails with "Invalid index.json" without an object "weight_map", and on a
// name that would leave the model folder.
Result<std::vector<std::string>> shard_names_from_index(const std::string& index_text);

// Whether the safetensors file at `path` is cut short: its header can be read
// and places tensor data past the end of the file. A file whose header cannot
// be read is not judged here (the weights loader says what is wrong with it),
// nor is a missing one.
bool safetensors_file_cut_short(const std::filesystem::path& path);

// Whether `folder` holds whole safetensors weights: model.safetensors, else
// model.safetensors.index.json together with every shard it names. A weights
// file that is cut short does not count; an index that cannot be read or that
// names no valid shard list does not either.
bool safetensors_weights_present(const std::filesystem::path& folder);

// Whether `folder` holds every file fetch_model_files(folder, info,
// prefer_gguf, ...) brings, so that such a fetch would request nothing but
// the optional sentence_bert_config.json: tokenizer.json, config.json and the
// weights (model.gguf when `prefer_gguf` and the entry has one, else
// safetensors_weights_present). Reads only the local file system.
bool model_files_present(const std::filesystem::path& folder, const ModelInfo& info,
                         bool prefer_gguf);

}  // namespace vemrix

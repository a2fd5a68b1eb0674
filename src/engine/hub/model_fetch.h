// All files of one catalogue entry into its model folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/hub/registry.h"

namespace vemrix {

// Fetches tokenizer.json, config.json, the optional sentence_bert_config.json
// and the weights (model.gguf when `prefer_gguf` and the entry has one, else
// model.safetensors or the shard index with its shards). Returns the path of
// the weights file. Files already present are not fetched again, except one
// that cannot be read (cached_file_damage), which is removed and fetched
// anew. When the hub answers "not found" for the optional file, a marker
// beside it (kNotOnHubSuffix) records that answer with the address asked,
// and later fetches do not ask again for a day (kNotOnHubLifetime) while the
// hub address is the same; a marker of another address is not heeded, and a
// stale one is renewed before the hub is asked once more. Blocks.
Result<std::filesystem::path> fetch_model_files(const std::filesystem::path& folder,
                                                const ModelInfo& info, bool prefer_gguf,
                                                bool quiet);

// Appended to an optional file's name for the marker that the hub does not
// have it: "sentence_bert_config.json.absent".
// Its first line is the address that was asked, the second the answer.
inline constexpr const char* kNotOnHubSuffix = ".absent";
// How long a marker is heeded after its last change.
inline constexpr std::chrono::hours kNotOnHubLifetime{24};

// The sorted, de-duplicated shard names of an index file's "weight_map";
// fails with "Invalid index.json" without an object "weight_map", and on a
// name that would leave the model folder.
Result<std::vector<std::string>> shard_names_from_index(const std::string& index_text);

// Whether `folder` holds whole, readable safetensors weights:
// model.safetensors, else model.safetensors.index.json together with every
// shard it names, none of them damaged (cached_file_damage).
bool safetensors_weights_present(const std::filesystem::path& folder);

// Whether `folder` holds every file fetch_model_files(folder, info,
// prefer_gguf, ...) brings, each readable, so that such a fetch would request
// nothing but the optional sentence_bert_config.json: tokenizer.json,
// config.json and the weights (model.gguf when `prefer_gguf` and the entry has
// one, else safetensors_weights_present); a sentence_bert_config.json that is
// there must be readable too. Reads only the local file system.
bool model_files_present(const std::filesystem::path& folder, const ModelInfo& info,
                         bool prefer_gguf);

// Whether every file model_files_present asks for exists, readable or not
// (the shards of an index that cannot be read are not asked for): what a load
// under the Never policy needs, since it fetches nothing and the loaders name
// the file they cannot read.
bool model_files_exist(const std::filesystem::path& folder, const ModelInfo& info,
                       bool prefer_gguf);

// Whether the optional sentence_bert_config.json needs no further fetch:
// the entry has none, the file is there and readable, or the hub at the
// entry's address said within a day that it has none (the marker).
bool optional_model_files_settled(const std::filesystem::path& folder, const ModelInfo& info);

}  // namespace vemrix

// The "model.safetensors.index.json" of a sharded safetensors checkpoint.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/result.h"

namespace vemrix {

struct WeightIndex {
    // Distinct shard file names in ascending byte order; a name's position is its shard index.
    std::vector<std::string> shard_files;
    // (tensor name, shard index) for every "weight_map" entry whose value is text.
    std::vector<std::pair<std::string, size_t>> tensors;
    // Number of "weight_map" entries, text or not.
    size_t entry_count = 0;
};

// Parses the index text. Errors: "failed to parse index.json" (cause: the JSON
// error, after "{source}: " when `source` names the file the text came from),
// "invalid index.json: missing 'weight_map' object", and
// "invalid index.json: shard file name {:?} must be a plain file name in the
// model directory" for a name that is empty, absolute, ".", "..", or holds a
// path separator or a NUL byte.
Result<WeightIndex> parse_weight_index(std::string_view text, std::string_view source = {});

// Whether `name` names a file directly inside a directory (see above).
bool is_plain_file_name(std::string_view name);

}  // namespace vemrix

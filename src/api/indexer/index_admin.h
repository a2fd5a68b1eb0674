// Facts about an index directory, and its removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/errors/indexer_error.h"

namespace vemrix {

struct IndexInfo {
    std::string path;  // as passed in
    std::optional<std::string> embedding_model;
    uint64_t document_count = 0;  // over the segments that opened
    uint64_t segment_count = 0;
    uint64_t dimension = 0;
    uint64_t size_bytes = 0;  // regular files below the directory
};

// Facts about the index at `path`, after reading every file of it: a
// damaged index (a segment that does not load or whose files changed since
// they were written) fails with IndexDamaged naming the segment and the file.
IndexerResult<IndexInfo> index_info(const std::string& path);

// Removes the index at `path`: only a directory whose config.json reads as
// an index configuration (a link there is removed itself, not followed).
IndexerResult<void> delete_index(const std::string& path);

}  // namespace vemrix

// Adds documents to an index directory: creates or opens the index, fills one
// segment at a time and finishes it when it reaches the configured size, and
// at commit finishes the last segment, writes index.json and clears temp/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/result.h"
#include "rag/index_files.h"
#include "rag/segment_builder.h"
#include "search/types.h"

namespace vemrix {

// One more than the largest "seg_<n>" entry under <index>/segments (0 when the
// directory is missing). Fails rather than wrap when a name holds 2^64 - 1.
Result<uint64_t> next_segment_id(const std::filesystem::path& index_path);

class IndexWriter {
  public:
    static Result<IndexWriter> create(const std::filesystem::path& index_path, IndexConfig config);
    static Result<IndexWriter> open(const std::filesystem::path& index_path);

    Status add(std::string_view text, std::span<const float> embedding,
               const Metadata* metadata = nullptr);
    Status add(std::string_view text, std::span<const float> embedding, const Metadata& metadata) {
        return add(text, embedding, &metadata);
    }
    // Finishes the open segment, if it holds documents.
    Result<std::optional<SegmentMeta>> flush_segment();
    // Finishes the last segment and writes index.json. The writer is spent afterwards.
    Status commit();

    const IndexConfig& config() const { return config_; }
    uint64_t total_docs() const { return total_docs_; }
    uint64_t next_segment() const { return next_segment_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    IndexWriter() = default;
    std::filesystem::path path_;
    IndexConfig config_;
    std::optional<SegmentBuilder> builder_;
    uint64_t next_segment_ = 0;
    uint64_t total_docs_ = 0;
};

}  // namespace vemrix

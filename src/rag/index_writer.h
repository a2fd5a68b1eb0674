// Adds documents to an index directory: creates or opens the index, fills one
// segment at a time and finishes it when it reaches the configured size, and
// at commit finishes the last segment, merges small adjacent segments when
// asked to (segment_merge.h), writes index.json and clears temp/.
//
// A writer holds the index's write lock (index_lock.h) from creation or
// opening until its commit or release, so writers in any number of threads
// and processes take turns: each one reads the index as the one before it
// left it, numbers its segments after that one's, and has temp/ to itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "rag/index_files.h"
#include "rag/index_lock.h"
#include "rag/segment_builder.h"
#include "search/types.h"

namespace vemrix {

// One more than the largest "seg_<n>" entry under <index>/segments (0 when the
// directory is missing). Fails rather than wrap when a name holds 2^64 - 1.
Result<uint64_t> next_segment_id(const std::filesystem::path& index_path);

class IndexWriter {
  public:
    // Waits for the write lock (making the directory if needed), then
    // creates the index. With a lock already held on the directory, uses it.
    static Result<IndexWriter> create(const std::filesystem::path& index_path, IndexConfig config);
    static Result<IndexWriter> create(const std::filesystem::path& index_path, IndexConfig config,
                                      IndexWriteLock lock);
    // Opens an existing index for appending, after waiting for the write
    // lock (or with the one given). Every segment is read whole and checked
    // first (IndexReader::verify): a damaged index is refused, with an error
    // naming the segment and the file. Segments superseded by a merged one
    // (left by an interrupted merge) are removed once the index is found
    // whole. Folders the reader ignores (IndexReader::open) are neither
    // counted nor merged.
    static Result<IndexWriter> open(const std::filesystem::path& index_path);
    static Result<IndexWriter> open(const std::filesystem::path& index_path, IndexWriteLock lock);

    Status add(std::string_view text, std::span<const float> embedding,
               const Metadata* metadata = nullptr);
    Status add(std::string_view text, std::span<const float> embedding, const Metadata& metadata) {
        return add(text, embedding, &metadata);
    }
    // Finishes the open segment, if it holds documents.
    Result<std::optional<SegmentMeta>> flush_segment();
    // Finishes the last segment, merges segments as the merge policy asks
    // when merging is on (a failed merge leaves the segments as they were,
    // with a warning), and writes index.json. The writer is spent afterwards
    // and has let go of the write lock, whether the commit succeeded or not.
    Status commit();
    // Runs the merges the policy asks for among the segments this writer
    // knows (those of the index at open, and those it finished).
    Status merge_segments_now();
    // The live segments the writer knows, in index order.
    size_t known_segments() const { return segments_.size(); }
    // Whether commit merges segments as the merge policy asks (off unless
    // asked for; the indexer asks for it on every run).
    void set_merging(bool on) { merging_ = on; }

    const IndexConfig& config() const { return config_; }
    uint64_t total_docs() const { return total_docs_; }
    uint64_t next_segment() const { return next_segment_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    struct KnownSegment {
        std::filesystem::path dir;
        std::optional<SegmentSpan> span;
        uint64_t doc_count = 0;
        uint64_t dimension = 0;
    };

    IndexWriter() = default;
    Status commit_locked();

    IndexWriteLock lock_;
    std::vector<KnownSegment> segments_;
    std::filesystem::path path_;
    IndexConfig config_;
    std::optional<SegmentBuilder> builder_;
    uint64_t next_segment_ = 0;
    uint64_t total_docs_ = 0;
    bool merging_ = false;
};

}  // namespace vemrix

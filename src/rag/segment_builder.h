// Writes one segment: documents are appended to three temporary files in the
// segment's build directory; finishing completes every file there and then
// renames the whole directory into place, so a segment directory under
// segments/ is always complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "rag/fs_util.h"
#include "rag/index_files.h"
#include "search/bm25.h"
#include "search/types.h"

namespace vemrix {

inline constexpr const char* kVectorsFile = "vectors.bin";
inline constexpr const char* kDocsFile = "docs.bin";
inline constexpr const char* kDocsIdxFile = "docs.idx";
inline constexpr const char* kMetadataFile = "metadata.jsonl";
inline constexpr const char* kBm25File = "bm25.bin";

class SegmentBuilder {
  public:
    // Creates `temp_dir` (and parents) and truncates its three temporary files.
    static Result<SegmentBuilder> create(const std::filesystem::path& temp_dir, uint64_t dimension,
                                         uint64_t max_docs);

    // Appends one document; returns its local id. A wrong embedding length fails
    // with "Embedding dimension mismatch: got {}, expected {}" and changes nothing.
    Result<uint64_t> add(std::string_view text, std::span<const float> embedding,
                         const Metadata* metadata);

    // Completes the segment and moves it to `final_dir` (replacing a directory of
    // that name). The builder is spent afterwards, whatever the outcome.
    Result<SegmentMeta> finish(const std::filesystem::path& final_dir, uint64_t segment_number);

    uint64_t doc_count() const { return doc_count_; }
    uint64_t max_docs() const { return max_docs_; }
    uint64_t dimension() const { return dimension_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }

  private:
    SegmentBuilder() = default;
    std::filesystem::path temp_dir_;
    BufferedFileWriter vectors_;
    BufferedFileWriter docs_;
    std::vector<uint64_t> offsets_;
    Bm25Index keywords_;
    BufferedFileWriter metadata_;
    uint64_t dimension_ = 0;
    uint64_t max_docs_ = 0;
    uint64_t current_offset_ = 0;
    uint64_t doc_count_ = 0;
    bool broken_ = false;  // a write failed half-way; the files no longer match the count
};

// The bytes of docs.idx for an offsets list: u64 count, then the offsets.
std::string encode_docs_idx(std::span<const uint64_t> offsets);

}  // namespace vemrix

// Read side of one finished segment directory. Opening checks every count and
// offset of the segment's files against the files' sizes, so a corrupt or
// truncated segment fails to open instead of reading outside its data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "rag/index_files.h"
#include "search/bm25.h"
#include "search/types.h"

namespace vemrix {

class Segment {
  public:
    static Result<Segment> open(const std::filesystem::path& dir);

    Segment(Segment&&) noexcept;
    Segment& operator=(Segment&&) noexcept;
    ~Segment();

    Result<std::string> get_text(uint64_t doc) const;
    Result<Metadata> get_metadata(uint64_t doc) const;

    // Cosine similarity of every stored row with `query`, best k first (ties in
    // ascending id, NaN last). Empty for a query of the wrong length or of
    // (near) zero norm.
    std::vector<std::pair<uint64_t, float>> search_semantic(std::span<const float> query,
                                                            size_t k) const;

    const SegmentMeta& meta() const { return meta_; }
    uint64_t doc_count() const { return meta_.doc_count; }
    uint64_t dimension() const { return meta_.dimension; }
    const Bm25Index& keyword_index() const { return keywords_; }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    struct Mapping;
    struct MetadataLines;
    Segment();

    std::filesystem::path dir_;
    std::vector<uint64_t> offsets_;
    Bm25Index keywords_;
    SegmentMeta meta_;
    std::unique_ptr<Mapping> vectors_;
    std::unique_ptr<MetadataLines> lines_;  // metadata.jsonl, loaded on first request
};

// Decodes docs.idx: u64 count N, then N u64 offsets; later bytes are ignored.
Result<std::vector<uint64_t>> decode_docs_idx(std::string_view bytes);

}  // namespace vemrix

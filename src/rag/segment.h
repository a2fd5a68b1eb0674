// Read side of one finished segment directory. Opening checks every count and
// offset of the segment's files against the files' sizes, so a corrupt or
// truncated segment fails to open instead of reading outside its data, and
// (unless told the files were checked before) reads every file whole against
// its recorded size and checksum (verify). An open segment holds what it
// reads later: vectors.bin mapped, docs.bin open, metadata.jsonl in memory,
// so a writer that removes the directory afterwards (a merge) takes nothing
// from it.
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

// How much of a segment opening reads: everything (Full), or only what
// opening needs when these very files were verified before (Structure).
enum class SegmentCheck { Full, Structure };

class Segment {
  public:
    static Result<Segment> open(const std::filesystem::path& dir,
                                SegmentCheck check = SegmentCheck::Full);

    Segment(Segment&&) noexcept;
    Segment& operator=(Segment&&) noexcept;
    ~Segment();

    Result<std::string> get_text(uint64_t doc) const;
    Result<Metadata> get_metadata(uint64_t doc) const;

    // The number of lines of metadata.jsonl (opening refuses a segment
    // whose metadata does not have one line per document: none of its
    // documents could be returned).
    Result<uint64_t> metadata_line_count() const;

    // Checks what opening does not: one valid metadata line per document,
    // every text UTF-8 and ended by its line feed (from what the segment
    // holds, not from the directory). Opening checked the sizes and CRC-32C
    // sums recorded in checksums.json (segments written before checksums were
    // recorded have none). Each failure names the segment directory and the file.
    Status verify() const;

    // The row of `doc` in vectors.bin (empty beyond the mapping).
    std::span<const float> vector(uint64_t doc) const;
    // Start offsets of the texts in docs.bin.
    const std::vector<uint64_t>& text_offsets() const { return offsets_; }
    // Memory the segment keeps while open: its keyword tables, offsets and
    // metadata text, and the mapping of vectors.bin (resident once scanned).
    uint64_t resident_bytes() const { return resident_bytes_; }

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
    struct Descriptor;
    Segment();

    std::filesystem::path dir_;
    std::vector<uint64_t> offsets_;
    Bm25Index keywords_;
    SegmentMeta meta_;
    std::unique_ptr<Mapping> vectors_;
    std::unique_ptr<Descriptor> docs_;      // docs.bin, read at each text request
    std::unique_ptr<MetadataLines> lines_;  // metadata.jsonl, loaded at open
    uint64_t resident_bytes_ = 0;

    const MetadataLines& metadata_lines() const;
};

// Decodes docs.idx: u64 count N, then N u64 offsets; later bytes are ignored.
Result<std::vector<uint64_t>> decode_docs_idx(std::string_view bytes);

}  // namespace vemrix

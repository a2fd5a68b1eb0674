// Opens a whole index for search: config.json plus every segment under
// segments/ in name order (a segment that fails to open is skipped with a
// warning), and answers semantic, keyword and hybrid queries, optionally
// filtered by metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "rag/index_files.h"
#include "rag/metadata_filter.h"
#include "rag/segment.h"
#include "rag/segment_cache.h"
#include "search/types.h"

namespace vemrix {

using Ranking = std::vector<std::pair<uint64_t, float>>;

// Reciprocal rank fusion: each entry at position p of a ranking adds
// 1 / (p + 1 + 60) to its id. Best first, at most k; equal fused scores keep
// the order in which the ids first appeared (first ranking, then second).
Ranking reciprocal_rank_fusion(const Ranking& first, const Ranking& second, size_t k);

// The detail of the error of an opening that never saw the list of segments
// hold still (a writer kept changing it): trying again can succeed.
struct IndexSegmentsUnsettled {};

class IndexReader {
  public:
    // Reads config.json and opens the live segments, each checked whole as
    // it is first opened (Segment::open); with a cache, segments whose files
    // are unchanged since an earlier opening are reused from it. A segment
    // that fails to open is left out with a warning and recorded as damage;
    // one that a writer replaced meanwhile (see the loop in the source) is
    // not. Fails when config.json cannot be read, when the segments folder
    // is missing or cannot be listed, when the index is removed while it is
    // read, and when writers keep changing the list of segments for longer
    // than the opening waits (an error with IndexSegmentsUnsettled): the
    // reader holds every live segment or is not made.
    //
    // Folders under segments/ that are not segments of this index are
    // ignored with one warning naming them, and never counted: names that are
    // not segment names as the writer spells them, folders whose segment.json
    // gives another segment number than their name (a copy, or a link, under
    // another name; a merged "seg_<first>-<last>" gives <first>), and merged
    // folders holding fewer documents than the segments they would replace
    // that are still there (those then count instead).
    static Result<IndexReader> open(const std::filesystem::path& index_path,
                                    SegmentCache* cache = nullptr);

    // The segments left out for damage (an empty directory is no damage):
    // an error naming the first one, its file and what is wrong with it.
    Status damage() const;
    // damage(), then Segment::verify of every segment opened: every
    // metadata line and text checked (their sizes and checksums were checked
    // as the segments opened).
    Status verify() const;

    std::vector<SearchHit> search_semantic(std::span<const float> query, size_t k) const;
    std::vector<SearchHit> search_keyword(std::string_view query, size_t k) const;
    std::vector<SearchHit> search_hybrid(std::string_view text, std::span<const float> vector,
                                         size_t k) const;

    std::vector<SearchHit> search_semantic_filtered(std::span<const float> query, size_t k,
                                                    const MetadataFilter& filter) const;
    std::vector<SearchHit> search_keyword_filtered(std::string_view query, size_t k,
                                                   const MetadataFilter& filter) const;
    std::vector<SearchHit> search_hybrid_filtered(std::string_view text,
                                                  std::span<const float> vector, size_t k,
                                                  const MetadataFilter& filter) const;

    std::vector<SearchHit> search(SearchMode mode, std::string_view text,
                                  std::span<const float> vector, size_t k,
                                  const MetadataFilter* filter = nullptr) const;

    // A hybrid search in two steps, for a caller that makes the keyword
    // ranking while the query vector is still being computed:
    // hybrid_finish(hybrid_keywords(text, k, filter), vector, k, filter)
    // returns exactly search(SearchMode::Hybrid, text, vector, k, filter).
    Ranking hybrid_keywords(std::string_view text, size_t k,
                            const MetadataFilter* filter = nullptr) const;
    std::vector<SearchHit> hybrid_finish(const Ranking& keywords, std::span<const float> vector,
                                         size_t k, const MetadataFilter* filter = nullptr) const;

    static std::vector<SearchHit> filter_hits(std::vector<SearchHit> hits,
                                              const MetadataFilter& filter, size_t k);

    const IndexConfig& config() const { return config_; }
    size_t segment_count() const { return segments_.size(); }
    uint64_t total_docs() const { return total_docs_; }
    const std::vector<std::shared_ptr<const Segment>>& segments() const { return segments_; }
    // Segment folders that the live ones replace (left by a merge that was
    // interrupted, or being removed by one that runs).
    const std::vector<std::filesystem::path>& superseded() const { return superseded_; }

  private:
    struct Candidate {
        size_t segment;
        uint64_t local;
        float score;
    };
    std::vector<SearchHit> merge_and_resolve(std::vector<Candidate> cands, size_t k) const;
    bool resolve(size_t segment, uint64_t local, float score, std::vector<SearchHit>& out) const;
    // The hits a hybrid search of `k` (after any filter's widening) asks each ranking for.
    size_t hybrid_inner(size_t k) const;
    std::vector<SearchHit> fuse_and_resolve(const Ranking& keywords, const Ranking& semantic,
                                            size_t k) const;

    struct SegmentFailure {
        std::filesystem::path dir;
        Error error;
    };

    IndexConfig config_;
    std::filesystem::path path_;
    std::vector<SegmentFailure> failures_;
    std::vector<std::filesystem::path> superseded_;
    std::vector<std::shared_ptr<const Segment>> segments_;
    std::vector<uint64_t> first_id_;  // index-wide id of each segment's document 0
    uint64_t total_docs_ = 0;
};

// For tests: called after every listing of the segments that an opening
// makes (in the opening thread), standing in for a writer that changes the
// index between two listings. Set it while no index is being opened.
void set_segment_listing_hook(std::function<void()> hook);

}  // namespace vemrix

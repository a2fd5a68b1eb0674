// Merging of adjacent segments, so that an index grown by many small appends
// keeps a few segments instead of one per append.
//
// Policy (size ratio, applied from the newest segment back): the newest
// segment absorbs the segment before it while that one holds at most R
// times the documents gathered so far, so the sizes of adjacent segments
// grow by more than R from the newest to the oldest. An index of n documents
// written in small appends then keeps about log_R(n) segments (4 after 1,500
// single-document appends) and every document is rewritten about
// R * log_R(n) / 2 times in all. No merge makes a segment of more than
// max_docs_per_segment documents, and full segments, segments of another
// dimension and directories not named "seg_<number>" are never merged (nor
// merged across).
//
// A merge is crash-safe: the merged segment is written whole under temp/ and
// renamed into segments/ as "seg_<first>-<last>" in one step, which
// supersedes the segments it was made from (see segment_list.h); only then
// are those removed. The merged segment holds their documents in their order,
// with the same texts, vectors and metadata, so document ids and scores stay
// the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "engine/base/result.h"
#include "rag/index_files.h"

namespace vemrix {

inline constexpr uint64_t kSegmentMergeRatio = 4;

struct MergeCandidate {
    uint64_t doc_count = 0;
    bool mergeable = true;  // false for segments that must keep their own directory
};

// The [begin, end) run of `segments` (in index order) to merge next, if any.
std::optional<std::pair<size_t, size_t>> pick_segment_merge(
    std::span<const MergeCandidate> segments, uint64_t max_docs,
    uint64_t ratio = kSegmentMergeRatio);

// Takes a superseded segment directory out of <index>/segments in one step
// (a rename under temp/, which only the lock holder uses), then deletes it: a
// reader listing the segments meanwhile sees it whole or not at all. Failures
// are logged; a directory left behind is superseded still and removed by the
// next writer.
void retire_segment_dir(const std::filesystem::path& index_path,
                        const std::filesystem::path& dir);

// Writes the documents of `sources` (finished segment directories of the
// index, adjacent and in index order, whose spans make up `span`) as one
// segment "seg_<first>-<last>", then removes the sources. Each source is
// checked whole first (Segment::verify): damage is never copied into a
// merged segment.
Result<SegmentMeta> merge_segments(const std::filesystem::path& index_path,
                                   std::span<const std::filesystem::path> sources, SegmentSpan span,
                                   uint64_t dimension);

}  // namespace vemrix

// The finished segments of an index directory, in the order their documents
// are numbered. A merged segment ("seg_<first>-<last>") holds the documents
// of every segment numbered first to last; once it is in place those
// segments are superseded, whether or not they have been removed yet, so a
// merge interrupted at any point leaves every document in exactly one live
// segment.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "engine/base/result.h"
#include "rag/index_files.h"

namespace vemrix {

struct SegmentEntry {
    std::filesystem::path dir;
    std::optional<SegmentSpan> span;  // none for a directory of another name
};

struct SegmentListing {
    bool exists = false;  // whether <index>/segments exists
    // The identity of the segments directory listed (links followed): an
    // index removed and made again between two listings under the same
    // names has another. `replaced`: the directory at the path changed while
    // it was listed (or could not be examined), so the listing may mix two.
    unsigned long long dev = 0, ino = 0;
    bool replaced = false;
    // Live segments, in ascending order of their spans.
    std::vector<SegmentEntry> live;
    // Directories whose span lies within another directory's span.
    std::vector<SegmentEntry> superseded;
    // Directories whose names are not segment names as the writer spells
    // them (canonical_segment_span): never read, never counted.
    std::vector<SegmentEntry> ignored;
};

// Lists the directories (links followed) under <index>/segments; files are
// left out. A missing segments directory gives an empty listing with
// `exists` false; one that cannot be listed (not a directory, a link loop,
// no permission), or an entry that cannot be read, is an error.
Result<SegmentListing> list_segments(const std::filesystem::path& index_path);

// The same split for given entries (for tests and callers that listed already).
SegmentListing arrange_segments(std::vector<SegmentEntry> entries);

}  // namespace vemrix

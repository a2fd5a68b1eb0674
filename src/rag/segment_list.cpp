/*
 * Splits the directories under an index's segments directory into live, superseded and ignored
 * ones. list_segments gathers the entries and compares the directory's identity before and after
 * the walk. It passes them to arrange_segments, which touches no files: it sorts by span and
 * decides in one pass.
 */
#include "rag/segment_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace vemrix {

namespace fs = std::filesystem;

SegmentListing arrange_segments(std::vector<SegmentEntry> entries) {
    SegmentListing out;
    out.exists = true;
    std::vector<SegmentEntry> numbered;
    for (auto& e : entries) {
        // Replaces the span the caller supplied, so only canonical names are numbered.
        e.span = canonical_segment_span(e.dir.filename().string());
        (e.span ? numbered : out.ignored).push_back(std::move(e));
    }
    // Ascending first number, the widest span first among equal starts: a
    // span is then contained in another exactly when some earlier span of
    // another extent reaches as far as it does.
    std::sort(numbered.begin(), numbered.end(), [](const SegmentEntry& a, const SegmentEntry& b) {
        if (a.span->first != b.span->first) return a.span->first < b.span->first;
        if (a.span->last != b.span->last) return a.span->last > b.span->last;
        return a.dir.filename().string() < b.dir.filename().string();
    });
    bool any_before = false;
    uint64_t reach = 0;  // the largest last number of the spans before the current group
    for (size_t i = 0; i < numbered.size();) {
        // Directories with equal spans form one group, judged against earlier groups only, so they
        // do not supersede each other.
        size_t j = i;
        while (j < numbered.size() && *numbered[j].span == *numbered[i].span) ++j;
        // For the spans 1-4, 1-2, 3-3 and 5-5, the first is live and sets reach to 4, which covers
        // 1-2 and 3-3; 5-5 lies beyond it and is live. Without any_before, a first span ending at
        // 0 would look covered by the initial reach.
        const bool covered = any_before && reach >= numbered[i].span->last;
        for (size_t g = i; g < j; ++g)
            (covered ? out.superseded : out.live).push_back(std::move(numbered[g]));
        reach = any_before ? std::max(reach, numbered[i].span->last) : numbered[i].span->last;
        any_before = true;
        i = j;
    }
    std::sort(out.ignored.begin(), out.ignored.end(),
              [](const SegmentEntry& a, const SegmentEntry& b) {
                  return a.dir.filename().string() < b.dir.filename().string();
              });
    return out;
}

Result<SegmentListing> list_segments(const fs::path& index_path) {
    const fs::path segs = index_path / kSegmentsDir;
    std::error_code ec;
    // Links are not followed here, so a dangling link does not pass for a missing directory and
    // fails at the directory_iterator below.
    const auto own = fs::symlink_status(segs, ec);
    if (own.type() == fs::file_type::not_found) return SegmentListing{};
    struct stat before {};
    const bool identified = ::stat(segs.c_str(), &before) == 0;
    fs::directory_iterator it(segs, ec);
    if (ec) return make_error("failed to list {}: {}", segs.string(), ec.message());
    std::vector<SegmentEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        if (!fs::is_directory(it->path(), ec2)) continue;
        entries.push_back(
            SegmentEntry{it->path(), parse_segment_span(it->path().filename().string())});
    }
    // A failed increment makes the iterator equal to the end iterator, so the loop ends before its
    // own test; the error is caught here.
    if (ec) return make_error("failed to read an entry of {}: {}", segs.string(), ec.message());
    SegmentListing listing = arrange_segments(std::move(entries));
    struct stat after {};
    listing.dev = before.st_dev;
    listing.ino = before.st_ino;
    listing.replaced = !identified || ::stat(segs.c_str(), &after) != 0 ||
                       after.st_dev != before.st_dev || after.st_ino != before.st_ino;
    return listing;
}

}  // namespace vemrix

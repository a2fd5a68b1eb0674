/*
 * Joins a run of adjacent small segments into one and deletes the directories it replaces.
 * pick_segment_merge only chooses a range from document counts; merge_segments does the disk work,
 * verifying the sources, rebuilding their documents under the temp directory and finishing into
 * the segments directory. Its last step hands each source to retire_segment_dir, so an error
 * returned earlier leaves the sources in place.
 */
#include "rag/segment_merge.h"

#include <system_error>
#include <vector>

#include "engine/base/log.h"
#include "rag/fs_util.h"
#include "rag/segment.h"
#include "rag/segment_builder.h"
#include "rag/segment_cache.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSegmentMergeLogTarget = "vemrix_rag::index_writer";

}  // namespace

void retire_segment_dir(const fs::path& index_path, const fs::path& dir) {
    std::error_code ec;
    const fs::path retired = index_path / kTempDir / ("retired_" + dir.filename().string());
    fs::create_directories(retired.parent_path(), ec);
    // Clears a leftover of the same name, since a rename onto a non-empty directory fails. Each
    // call resets ec, so the test below sees only the rename's result.
    fs::remove_all(retired, ec);
    fs::rename(dir, retired, ec);
    // Chosen before remove_all overwrites ec: if the rename failed, the directory is deleted where
    // it stands.
    const fs::path& doomed = ec ? dir : retired;
    if (ec)
        VEMRIX_WARN(kSegmentMergeLogTarget, "Failed to move merged segment {} aside: {}",
                    dir.string(), ec.message());
    fs::remove_all(doomed, ec);
    if (ec)
        VEMRIX_WARN(kSegmentMergeLogTarget, "Failed to remove merged segment {}: {}", dir.string(),
                    ec.message());
    SegmentCache::shared().forget(dir);
}

std::optional<std::pair<size_t, size_t>> pick_segment_merge(std::span<const MergeCandidate> segs,
                                                            uint64_t max_docs, uint64_t ratio) {
    // Zero would divide by zero in within_ratio.
    if (ratio == 0) ratio = 1;
    auto usable = [&](size_t i) { return segs[i].mergeable && segs[i].doc_count < max_docs; };
    // older <= ratio * newer, without overflow.
    auto within_ratio = [&](uint64_t older, uint64_t newer) {
        // Rounds the quotient up: with ratio 4, an older count of 9 gives 3, so a newer sum of 2
        // is refused and 3 accepted.
        return older / ratio + (older % ratio != 0 ? 1 : 0) <= newer;
    };
    // Each run of usable segments, from its newest segment back.
    for (size_t j = segs.size(); j > 0;) {
        if (!usable(j - 1)) {
            --j;
            continue;
        }
        size_t b = j - 1;
        uint64_t sum = segs[b].doc_count;
        // The first sum is below max_docs and this test keeps later ones within it, so the
        // subtraction can't wrap. With counts 20, 4, 1, ratio 4 and a large max_docs, 1 takes 4,
        // the sum 5 takes 20, and {0, 3} is returned.
        while (b > 0 && usable(b - 1) && segs[b - 1].doc_count <= max_docs - sum &&
               within_ratio(segs[b - 1].doc_count, sum)) {
            --b;
            sum += segs[b].doc_count;
        }
        if (b + 1 < j) return std::pair{b, j};
        // The run's start: the next run lies before it.
        while (b > 0 && usable(b - 1)) --b;
        j = b;
    }
    return std::nullopt;
}

Result<SegmentMeta> merge_segments(const fs::path& index_path, std::span<const fs::path> sources,
                                   SegmentSpan span, uint64_t dimension) {
    std::vector<Segment> opened;
    opened.reserve(sources.size());
    uint64_t total = 0;
    for (const fs::path& dir : sources) {
        VEMRIX_TRY(Segment seg, Segment::open(dir));
        VEMRIX_TRY_STATUS(seg.verify());
        if (seg.dimension() != dimension)
            return make_error("segment {} holds vectors of dimension {}, the index {}",
                              dir.string(), seg.dimension(), dimension);
        total += seg.doc_count();
        opened.push_back(std::move(seg));
    }
    const fs::path temp = index_path / kTempDir / ("merge_" + merged_segment_dir_name(span));
    VEMRIX_TRY(SegmentBuilder builder, SegmentBuilder::create(temp, dimension, total));
    for (const Segment& seg : opened) {
        VEMRIX_TRY(FileMapping docs, FileMapping::open(seg.dir() / kDocsFile));
        const std::string_view all = docs.bytes();
        const auto& offsets = seg.text_offsets();
        for (uint64_t d = 0; d < seg.doc_count(); ++d) {
            // verify() checked every offset and line feed.
            const uint64_t start = offsets[static_cast<size_t>(d)];
            // The last document ends with the file. Offsets {0, 6} in 10 bytes give texts of 5 and
            // 3 bytes, without their line feeds.
            const uint64_t end =
                d + 1 < offsets.size() ? offsets[static_cast<size_t>(d) + 1] : all.size();
            const std::string_view text =
                all.substr(static_cast<size_t>(start), static_cast<size_t>(end - start - 1));
            VEMRIX_TRY(Metadata meta, seg.get_metadata(d));
            const std::span<const float> vec = seg.vector(d);
            VEMRIX_TRY_STATUS(builder.add(text, vec, &meta));
        }
    }
    const fs::path merged = index_path / kSegmentsDir / merged_segment_dir_name(span);
    VEMRIX_TRY(SegmentMeta meta, builder.finish(merged, span.first));
    // The merged segment is in place and supersedes the sources: a failure
    // to remove one leaves a directory that no reader or writer uses, and
    // that the next writer removes.
    opened.clear();
    for (const fs::path& dir : sources) retire_segment_dir(index_path, dir);
    (void)sync_directory(index_path / kSegmentsDir);
    VEMRIX_INFO(kSegmentMergeLogTarget, "Merged {} segments into {} with {} documents",
                sources.size(), merged.filename().string(), meta.doc_count);
    return meta;
}

}  // namespace vemrix

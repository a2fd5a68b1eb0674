/*
 * Appends documents to an index on disk while holding its write lock. Documents collect in a
 * builder under a temporary folder; a full builder, or a commit, turns it into a numbered segment
 * under the segments folder. The in-memory list of segments, the next segment number and the
 * document total start in create or open and are carried through add, flush and merge. Commit
 * flushes first, then merges, then writes the manifest from those counters, and finally gives up
 * the lock, so it belongs at the end of a writer's work.
 */
#include "rag/index_writer.h"

#include <system_error>

#include "engine/base/log.h"
#include "rag/fs_util.h"
#include "rag/index_reader.h"
#include "rag/segment_cache.h"
#include "rag/segment_list.h"
#include "rag/segment_merge.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {
constexpr const char* kIndexWriterLogTarget = "vemrix_rag::index_writer";
}

// One more than the highest number that any segment folder covers, or 0 when there is none. A
// merged folder counts by the end of its span: with folders covering 0 to 3 and 5 the result is 6.
// Gaps are not reused.
Result<uint64_t> next_segment_id(const fs::path& index_path) {
    const fs::path segs = index_path / kSegmentsDir;
    std::error_code ec;
    if (!fs::exists(segs, ec) || ec) return uint64_t{0};
    fs::directory_iterator it(segs, ec);
    if (ec) return make_error("failed to list {}: {}", segs.string(), ec.message());
    uint64_t next = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return make_error("failed to read an entry of {}: {}", segs.string(), ec.message());
        auto span = parse_segment_span(it->path().filename().string());
        // Names that don't parse as segment names have no say in the numbering.
        if (!span) continue;
        // Adding 1 to this value would wrap to 0 and hand out numbers already in use.
        if (span->last == UINT64_MAX)
            return make_error("segment numbers exhausted: {} holds {}", segs.string(),
                              it->path().filename().string());
        next = std::max(next, span->last + 1);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check sees the error. Without this test a listing cut short would pass for a complete
    // one and could give too low a number.
    if (ec) return make_error("failed to read an entry of {}: {}", segs.string(), ec.message());
    return next;
}

Result<IndexWriter> IndexWriter::create(const fs::path& index_path, IndexConfig config) {
    VEMRIX_TRY(IndexWriteLock lock,
               IndexWriteLock::acquire(index_path, IndexWriteLock::WhenMissing::Create));
    return create(index_path, std::move(config), std::move(lock));
}

// For a caller that already holds the lock; the writer takes it over. Segment folders already
// present keep their numbers, since counting starts after them.
Result<IndexWriter> IndexWriter::create(const fs::path& index_path, IndexConfig config,
                                        IndexWriteLock lock) {
    std::error_code ec;
    fs::create_directories(index_path / kSegmentsDir, ec);
    if (ec)
        return make_error("failed to create {}: {}", (index_path / kSegmentsDir).string(),
                          ec.message());
    VEMRIX_TRY_STATUS(write_file_atomic(index_path / kConfigFile, config.to_json()));
    VEMRIX_TRY(uint64_t next, next_segment_id(index_path));
    IndexWriter w;
    w.lock_ = std::move(lock);
    w.path_ = index_path;
    w.config_ = std::move(config);
    w.next_segment_ = next;
    return w;
}

Result<IndexWriter> IndexWriter::open(const fs::path& index_path) {
    VEMRIX_TRY(IndexWriteLock lock,
               IndexWriteLock::acquire(index_path, IndexWriteLock::WhenMissing::Fail));
    return open(index_path, std::move(lock));
}

Result<IndexWriter> IndexWriter::open(const fs::path& index_path, IndexWriteLock lock) {
    VEMRIX_TRY(IndexConfig config, read_index_config(index_path / kConfigFile));
    // Computed before superseded folders are retired below, so their numbers count too.
    VEMRIX_TRY(uint64_t next, next_segment_id(index_path));
    VEMRIX_TRY(SegmentListing listing, list_segments(index_path));
    if (!listing.exists)
        return make_error("failed to list {}: No such file or directory",
                          (index_path / kSegmentsDir).string());
    // Nothing is appended to an index that is not whole.
    VEMRIX_TRY(IndexReader reader, IndexReader::open(index_path));
    // Opening the reader leaves damaged segments out with only a warning; this call turns such
    // damage into an error, and must pass before any folder is retired.
    VEMRIX_TRY_STATUS(reader.verify());
    // Leftovers of an interrupted merge: their documents are in the merged
    // segment, which is whole.
    for (const fs::path& dir : reader.superseded()) retire_segment_dir(index_path, dir);
    IndexWriter w;
    w.lock_ = std::move(lock);
    w.path_ = index_path;
    w.config_ = std::move(config);
    w.next_segment_ = next;
    w.total_docs_ = reader.total_docs();
    for (const auto& seg : reader.segments())
        w.segments_.push_back(KnownSegment{seg->dir(),
                                           parse_segment_span(seg->dir().filename().string()),
                                           seg->doc_count(), seg->dimension()});
    return w;
}

// The builder is made on the first document, so a writer that adds nothing creates no temporary
// segment. With a limit of 1000 documents, the 1000th add flushes and the next one starts a new
// builder.
Status IndexWriter::add(std::string_view text, std::span<const float> embedding,
                        const Metadata* metadata) {
    if (!builder_) {
        if (next_segment_ == UINT64_MAX) return make_error("segment numbers exhausted");
        const fs::path tmp = path_ / kTempDir / temp_segment_dir_name(next_segment_);
        VEMRIX_TRY(SegmentBuilder b,
                   SegmentBuilder::create(tmp, config_.dimension, config_.max_docs_per_segment));
        builder_.emplace(std::move(b));
    }
    VEMRIX_TRY_STATUS(builder_->add(text, embedding, metadata));
    ++total_docs_;
    if (builder_->doc_count() >= config_.max_docs_per_segment) {
        VEMRIX_TRY_STATUS(flush_segment());
    }
    return {};
}

// Gives an empty optional when there is nothing to write.
Result<std::optional<SegmentMeta>> IndexWriter::flush_segment() {
    if (!builder_) return std::optional<SegmentMeta>{};
    SegmentBuilder b = std::move(*builder_);
    // Emptied before finishing, so the next add starts a new builder whether or not finish
    // succeeds.
    builder_.reset();
    if (b.doc_count() == 0) return std::optional<SegmentMeta>{};
    // The number after this one must exist too, so the counter never wraps
    // around onto segment 0.
    if (next_segment_ == UINT64_MAX) return make_error("segment numbers exhausted");
    const fs::path final_dir = path_ / kSegmentsDir / segment_dir_name(next_segment_);
    VEMRIX_TRY(SegmentMeta meta, b.finish(final_dir, next_segment_));
    segments_.push_back(KnownSegment{final_dir, SegmentSpan{next_segment_, next_segment_},
                                     meta.doc_count, meta.dimension});
    // Advanced only after finish succeeded; a failed flush leaves the number unused.
    ++next_segment_;
    VEMRIX_INFO(kIndexWriterLogTarget, "Flushed segment {} with {} documents", meta.id,
                meta.doc_count);
    return std::optional<SegmentMeta>(meta);
}

// Merges one run at a time and builds the candidates afresh each round, because a merge changes
// both the counts and the positions in the list.
Status IndexWriter::merge_segments_now() {
    while (true) {
        std::vector<MergeCandidate> cands;
        cands.reserve(segments_.size());
        for (const KnownSegment& k : segments_)
            cands.push_back({k.doc_count, k.span.has_value() && k.dimension == config_.dimension});
        const auto run = pick_segment_merge(cands, config_.max_docs_per_segment);
        if (!run) return {};
        // Half-open range: segments b up to but not including e.
        const auto [b, e] = *run;
        std::vector<fs::path> sources;
        for (size_t i = b; i < e; ++i) sources.push_back(segments_[i].dir);
        // Both spans are read unchecked, which relies on the picker choosing only candidates
        // marked as mergeable above.
        const SegmentSpan span{segments_[b].span->first, segments_[e - 1].span->last};
        VEMRIX_TRY(SegmentMeta meta, merge_segments(path_, sources, span, config_.dimension));
        KnownSegment merged{path_ / kSegmentsDir / merged_segment_dir_name(span), span,
                            meta.doc_count, meta.dimension};
        // For b = 1 and e = 4, entries 2 and 3 are erased and entry 1 is overwritten with the
        // merged segment, so the list keeps its order.
        segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(b + 1),
                        segments_.begin() + static_cast<std::ptrdiff_t>(e));
        segments_[b] = std::move(merged);
    }
}

// The lock is released on failure as well as on success.
Status IndexWriter::commit() {
    Status done = commit_locked();
    lock_.release();
    return done;
}

Status IndexWriter::commit_locked() {
    VEMRIX_TRY_STATUS(flush_segment());
    // The documents are in place already; an index whose segments could not
    // be merged this time is still whole, and the next commit tries again.
    if (Status merged = merging_ ? merge_segments_now() : Status{}; !merged.ok())
        VEMRIX_WARN(kIndexWriterLogTarget, "Merging segments of {} failed: {}", path_.string(),
                    merged.error().to_string());
    // Merging takes no new number: joining segments 2 to 4 leaves the next one at 5.
    IndexManifest m{total_docs_, next_segment_, config_.dimension};
    VEMRIX_TRY_STATUS(write_file_atomic(path_ / kManifestFile, m.to_json()));
    std::error_code ec;
    // Comes after the flush, since the builder's files live in this folder. An error here is
    // ignored and doesn't fail the commit.
    fs::remove_all(path_ / kTempDir, ec);
    VEMRIX_INFO(kIndexWriterLogTarget, "Index committed: {} documents in {} segments", total_docs_,
                next_segment_);
    return {};
}

}  // namespace vemrix

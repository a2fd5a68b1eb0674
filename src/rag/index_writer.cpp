#include "rag/index_writer.h"

#include <system_error>

#include "engine/base/log.h"
#include "rag/fs_util.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {
constexpr const char* kIndexWriterLogTarget = "vemrix_rag::index_writer";
}

Result<uint64_t> next_segment_id(const fs::path& index_path) {
    const fs::path segs = index_path / kSegmentsDir;
    std::error_code ec;
    if (!fs::exists(segs, ec) || ec) return uint64_t{0};
    fs::directory_iterator it(segs, ec);
    if (ec) return make_error("failed to list {}: {}", segs.string(), ec.message());
    uint64_t next = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return make_error("failed to read an entry of {}: {}", segs.string(), ec.message());
        auto n = parse_segment_number(it->path().filename().string());
        if (!n) continue;
        if (*n == UINT64_MAX)
            return make_error("segment numbers exhausted: {} holds {}", segs.string(),
                              it->path().filename().string());
        next = std::max(next, *n + 1);
    }
    if (ec) return make_error("failed to read an entry of {}: {}", segs.string(), ec.message());
    return next;
}

Result<IndexWriter> IndexWriter::create(const fs::path& index_path, IndexConfig config) {
    std::error_code ec;
    fs::create_directories(index_path / kSegmentsDir, ec);
    if (ec)
        return make_error("failed to create {}: {}", (index_path / kSegmentsDir).string(),
                          ec.message());
    VEMRIX_TRY_STATUS(write_file_atomic(index_path / kConfigFile, config.to_json()));
    VEMRIX_TRY(uint64_t next, next_segment_id(index_path));
    IndexWriter w;
    w.path_ = index_path;
    w.config_ = std::move(config);
    w.next_segment_ = next;
    return w;
}

Result<IndexWriter> IndexWriter::open(const fs::path& index_path) {
    VEMRIX_TRY(IndexConfig config, read_index_config(index_path / kConfigFile));
    VEMRIX_TRY(uint64_t next, next_segment_id(index_path));
    const fs::path segs = index_path / kSegmentsDir;
    std::error_code ec;
    fs::directory_iterator it(segs, ec);
    if (ec) return make_error("failed to list {}: {}", segs.string(), ec.message());
    uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return make_error("failed to read an entry of {}: {}", segs.string(), ec.message());
        std::error_code ec2;
        if (!fs::is_directory(it->path(), ec2)) continue;
        const fs::path meta_path = it->path() / kSegmentMetaFile;
        if (!fs::exists(meta_path, ec2) || ec2) continue;
        VEMRIX_TRY(SegmentMeta meta, read_segment_meta(meta_path));
        if (meta.doc_count > UINT64_MAX - total)
            return make_error("document total of {} overflows", index_path.string());
        total += meta.doc_count;
    }
    if (ec) return make_error("failed to read an entry of {}: {}", segs.string(), ec.message());
    IndexWriter w;
    w.path_ = index_path;
    w.config_ = std::move(config);
    w.next_segment_ = next;
    w.total_docs_ = total;
    return w;
}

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

Result<std::optional<SegmentMeta>> IndexWriter::flush_segment() {
    if (!builder_) return std::optional<SegmentMeta>{};
    SegmentBuilder b = std::move(*builder_);
    builder_.reset();
    if (b.doc_count() == 0) return std::optional<SegmentMeta>{};
    // The number after this one must exist too, so the counter never wraps
    // around onto segment 0.
    if (next_segment_ == UINT64_MAX) return make_error("segment numbers exhausted");
    const fs::path final_dir = path_ / kSegmentsDir / segment_dir_name(next_segment_);
    VEMRIX_TRY(SegmentMeta meta, b.finish(final_dir, next_segment_));
    ++next_segment_;
    VEMRIX_INFO(kIndexWriterLogTarget, "Flushed segment {} with {} documents", meta.id,
                meta.doc_count);
    return std::optional<SegmentMeta>(meta);
}

Status IndexWriter::commit() {
    VEMRIX_TRY_STATUS(flush_segment());
    IndexManifest m{total_docs_, next_segment_, config_.dimension};
    VEMRIX_TRY_STATUS(write_file_atomic(path_ / kManifestFile, m.to_json()));
    std::error_code ec;
    fs::remove_all(path_ / kTempDir, ec);
    VEMRIX_INFO(kIndexWriterLogTarget, "Index committed: {} documents in {} segments", total_docs_,
                next_segment_);
    return {};
}

}  // namespace vemrix

/*
 * Appends documents to three buffered files in a build directory and turns that directory into a
 * finished segment. A builder comes from create, takes its add calls and then one finish, which
 * adds the files derived from the whole set and publishes the directory with a single rename. The
 * writers, the offsets list and the document count advance together in add, so a document's row,
 * text and metadata line share one id. broken_ guards that agreement: it is set before the first
 * write and cleared only when all of them succeeded.
 */
#include "rag/segment_builder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "rag/checksum.h"
#include "rag/json_text.h"
#include "search/binary_codec.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

constexpr size_t kDataBuffer = 65536;
constexpr size_t kMetadataBuffer = 32768;
// max_docs comes from config.json; it only sizes a reservation, never more than this.
constexpr uint64_t kMaxOffsetReserve = 1u << 16;

Status make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_error("failed to create directory {}: {}", dir.string(), ec.message());
    return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return make_error("failed to rename {} to {}: {}", from.string(), to.string(),
                          std::strerror(errno));
    return {};
}

}  // namespace

// The texts "ab" and "c" are stored as ab, line feed, c, line feed, so their offsets are 0 and 3
// and the result takes 8 + 2 * 8 = 24 bytes.
std::string encode_docs_idx(std::span<const uint64_t> offsets) {
    ByteWriter w;
    w.reserve(8 + 8 * offsets.size());
    w.put_u64(offsets.size());
    for (uint64_t o : offsets) w.put_u64(o);
    return w.take();
}

Result<SegmentBuilder> SegmentBuilder::create(const fs::path& temp_dir, uint64_t dimension,
                                              uint64_t max_docs) {
    // A build directory left by an interrupted run may hold files of a half
    // finished segment; start from an empty one.
    std::error_code ec;
    fs::remove_all(temp_dir, ec);
    VEMRIX_TRY_STATUS(make_dirs(temp_dir));
    SegmentBuilder b;
    b.temp_dir_ = temp_dir;
    VEMRIX_TRY(auto v, BufferedFileWriter::create(temp_dir / "vectors.bin.tmp", kDataBuffer));
    b.vectors_ = std::move(v);
    VEMRIX_TRY(auto d, BufferedFileWriter::create(temp_dir / "docs.bin.tmp", kDataBuffer));
    b.docs_ = std::move(d);
    VEMRIX_TRY(auto m,
               BufferedFileWriter::create(temp_dir / "metadata.jsonl.tmp", kMetadataBuffer));
    b.metadata_ = std::move(m);
    b.offsets_.reserve(static_cast<size_t>(std::min(max_docs, kMaxOffsetReserve)));
    b.dimension_ = dimension;
    b.max_docs_ = max_docs;
    return b;
}

Result<uint64_t> SegmentBuilder::add(std::string_view text, std::span<const float> embedding,
                                     const Metadata* metadata) {
    if (broken_) return make_error("segment builder is unusable after a failed write");
    // Tested before broken_ is set, so a wrong length leaves the builder usable.
    if (embedding.size() != dimension_)
        return make_error("Embedding dimension mismatch: got {}, expected {}", embedding.size(),
                          dimension_);
    const uint64_t id = doc_count_;
    // Any failure below leaves the files ahead of the count: refuse further use.
    broken_ = true;
    VEMRIX_TRY_STATUS(vectors_.write(embedding.data(), embedding.size() * sizeof(float)));
    offsets_.push_back(current_offset_);
    VEMRIX_TRY_STATUS(docs_.write(text));
    VEMRIX_TRY_STATUS(docs_.write("\n", 1));
    // The extra 1 is the line feed just written, so the next text starts behind it; this text's
    // own offset was recorded before the advance.
    current_offset_ += text.size() + 1;
    // Null metadata still takes a line, since opening a segment demands one line per document.
    std::string line = metadata ? json_compact_object(*metadata) : std::string("{}");
    line.push_back('\n');
    VEMRIX_TRY_STATUS(metadata_.write(line));
    keywords_.add_document(id, text);
    broken_ = false;
    ++doc_count_;
    return id;
}

Result<SegmentMeta> SegmentBuilder::finish(const fs::path& final_dir, uint64_t segment_number) {
    if (broken_) return make_error("segment builder is unusable after a failed write");
    broken_ = true;  // spent from here on
    // 1. Every file is completed and synced inside the build directory.
    VEMRIX_TRY_STATUS(vectors_.close(true));
    VEMRIX_TRY_STATUS(docs_.close(true));
    VEMRIX_TRY_STATUS(metadata_.close(true));
    VEMRIX_TRY_STATUS(rename_path(temp_dir_ / "vectors.bin.tmp", temp_dir_ / kVectorsFile));
    VEMRIX_TRY_STATUS(rename_path(temp_dir_ / "docs.bin.tmp", temp_dir_ / kDocsFile));
    VEMRIX_TRY_STATUS(rename_path(temp_dir_ / "metadata.jsonl.tmp", temp_dir_ / kMetadataFile));
    const std::string idx_bytes = encode_docs_idx(offsets_);
    VEMRIX_TRY_STATUS(write_file_synced(temp_dir_ / kDocsIdxFile, idx_bytes));
    const std::string bm25_bytes = keywords_.serialize();
    VEMRIX_TRY_STATUS(write_file_synced(temp_dir_ / kBm25File, bm25_bytes));

    SegmentMeta meta;
    meta.id = segment_number;
    meta.doc_count = doc_count_;
    meta.dimension = dimension_;
    VEMRIX_TRY(uint64_t vbytes, file_size_of(temp_dir_ / kVectorsFile));
    VEMRIX_TRY(uint64_t dbytes, file_size_of(temp_dir_ / kDocsFile));
    // Counts vectors and texts only: two documents of dimension 3 with the texts "ab" and "c" give
    // 24 + 5 = 29.
    meta.total_bytes = vbytes + dbytes;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value; 0
    // is stored instead.
    meta.created_at = secs > 0 ? static_cast<uint64_t>(secs) : 0;
    const std::string meta_bytes = meta.to_json();
    VEMRIX_TRY_STATUS(write_file_synced(temp_dir_ / kSegmentMetaFile, meta_bytes));
    SegmentChecksums sums;
    // The three streamed files take their sums from their writers, so nothing is read back here.
    // checksums.json is written after the files it records and does not list itself.
    sums.files = {
        {kVectorsFile, vectors_.bytes_written(), vectors_.crc32c()},
        {kDocsFile, docs_.bytes_written(), docs_.crc32c()},
        {kDocsIdxFile, idx_bytes.size(), crc32c(idx_bytes)},
        {kMetadataFile, metadata_.bytes_written(), metadata_.crc32c()},
        {kBm25File, bm25_bytes.size(), crc32c(bm25_bytes)},
        {kSegmentMetaFile, meta_bytes.size(), crc32c(meta_bytes)},
    };
    VEMRIX_TRY_STATUS(write_file_synced(temp_dir_ / kChecksumsFile, sums.to_json()));
    VEMRIX_TRY_STATUS(sync_directory(temp_dir_));

    // 2. The complete directory becomes visible in one rename.
    const fs::path parent = final_dir.parent_path();
    if (!parent.empty()) VEMRIX_TRY_STATUS(make_dirs(parent));
    std::error_code ec;
    // symlink_status looks at the name itself, so a dangling link is found too, and remove_all
    // deletes the link and not its target. The old directory has to go first because rename cannot
    // replace a directory that has entries.
    if (fs::exists(fs::symlink_status(final_dir, ec))) {
        fs::remove_all(final_dir, ec);
        if (ec) return make_error("failed to replace {}: {}", final_dir.string(), ec.message());
    }
    VEMRIX_TRY_STATUS(rename_path(temp_dir_, final_dir));
    // Makes the new name itself durable, as the sync of temp_dir_ did for the names inside it.
    if (!parent.empty()) VEMRIX_TRY_STATUS(sync_directory(parent));
    return meta;
}

}  // namespace vemrix

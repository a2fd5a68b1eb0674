/*
 * Opens a segment directory, checks that its files agree with each other, and then answers
 * requests by document number. That number is the shared key: it selects a row of vectors, an
 * offset into the texts and a line of metadata. The vectors stay mapped and the texts are read on
 * demand through an open descriptor, while the offsets, the keyword index and the metadata are
 * held in memory. Segment::open checks sizes, counts and offsets, and with the full check also the
 * recorded checksums; verify() goes through the contents of the metadata and the texts.
 */
#include "rag/segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "engine/files/file_mapping.h"
#include "rag/checksum.h"
#include "rag/cosine_scan.h"
#include "rag/fs_util.h"
#include "rag/json_text.h"
#include "rag/segment_builder.h"
#include "search/binary_codec.h"

namespace vemrix {

namespace fs = std::filesystem;

// Owns one mapped region. An empty file is never mapped, because mmap refuses a length of zero, so
// a null base with zero bytes is a normal state.
struct Segment::Mapping {
    void* base = nullptr;
    size_t bytes = 0;
    ~Mapping() {
        if (base != nullptr) ::munmap(base, bytes);
    }
};

// Owns one open file descriptor; -1 means that there is none to close.
struct Segment::Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The metadata file as text plus the position of each line, filled by metadata_lines() under
// `once`. A once_flag cannot be moved, so this lives behind a pointer, which keeps Segment itself
// movable.
struct Segment::MetadataLines {
    std::once_flag once;
    Status status;
    std::string text;
    std::vector<std::pair<size_t, size_t>> lines;  // [begin, end) without the terminator
};

// These are defined here because the nested structs are complete at this point, which destroying
// them through their owning pointers requires.
Segment::Segment() = default;
Segment::Segment(Segment&&) noexcept = default;
Segment& Segment::operator=(Segment&&) noexcept = default;
Segment::~Segment() = default;

// Reads a count and then that many 8-byte offsets. Their order and range are not looked at here:
// Segment::open does that, as it knows the document count and the size of docs.bin.
Result<std::vector<uint64_t>> decode_docs_idx(std::string_view bytes) {
    ByteReader r(bytes);
    VEMRIX_TRY(uint64_t n, r.count(8));
    std::vector<uint64_t> offsets(static_cast<size_t>(n));
    VEMRIX_TRY_STATUS(r.raw(offsets.data(), offsets.size() * 8));
    return offsets;
}

namespace {

// Hands out the descriptor with a deleter that closes it, so each early return of the caller
// closes the file too.
Result<std::unique_ptr<int, void (*)(int*)>> open_fd(const fs::path& p) {
    const Result<int> opened = open_regular_file(p);
    if (!opened.ok())
        return make_error("failed to open {}: {}", p.string(), opened.error().to_string());
    const int fd = *opened;
    return std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
}

}  // namespace

namespace {

// JSON files are small; anything larger is not one of ours.
constexpr uint64_t kMaxSegmentJsonBytes = 16u << 20;

// A whole open file mapped for one pass over it.
struct TransientMapping {
    void* base = nullptr;
    size_t bytes = 0;
    ~TransientMapping() {
        if (base != nullptr) ::munmap(base, bytes);
    }
    std::string_view view() const { return {static_cast<const char*>(base), bytes}; }
};

// The descriptor stays the caller's, and the mapping ends with the returned object. An empty file
// gives an empty view instead of an error.
Result<std::unique_ptr<TransientMapping>> map_whole(int fd, const fs::path& p) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fs_error("failed to stat", p, errno);
    auto m = std::make_unique<TransientMapping>();
    if (st.st_size > 0) {
        void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) return fs_error("failed to map", p, errno);
        m->base = base;
        m->bytes = static_cast<size_t>(st.st_size);
    }
    return m;
}

// Compares the sizes and checksums of the files as they were read with the
// ones checksums.json recorded when the segment was written (a segment
// written without checksums has none to compare).
Status check_recorded_sums(const fs::path& dir, const std::vector<FileChecksum>& read) {
    const std::string where = "corrupt segment " + dir.string() + ": ";
    const fs::path sums_path = dir / kChecksumsFile;
    std::error_code ec;
    // Only a file that is certainly absent skips the comparison. The link itself is examined, not
    // its target, so a dangling link counts as present and goes on to the read below.
    if (fs::symlink_status(sums_path, ec).type() == fs::file_type::not_found) return {};
    auto sums = read_segment_checksums(sums_path);
    if (!sums.ok()) return sums.error().with_prefix(where);
    for (const FileChecksum& got : read) {
        // The search goes from the files read to the recorded list: a file without an entry is an
        // error, while entries for other files are ignored.
        const auto it = std::find_if(sums->files.begin(), sums->files.end(),
                                     [&](const FileChecksum& f) { return f.file == got.file; });
        if (it == sums->files.end())
            return make_error("{}{}: has no entry for {}", where, kChecksumsFile, got.file);
        // Sizes are compared first, so a shortened or grown file is reported by its length and not
        // just by a differing checksum.
        if (got.bytes != it->bytes)
            return make_error("{}{}: holds {} bytes, {} records {}", where, got.file, got.bytes,
                              kChecksumsFile, it->bytes);
        if (got.crc32c != it->crc32c)
            return make_error("{}{}: its contents changed: CRC-32C {:08x}, {} records {:08x}",
                              where, got.file, got.crc32c, kChecksumsFile, it->crc32c);
    }
    return {};
}

}  // namespace

// Everything acquired belongs to the local `s`, so an error return at any step releases the
// mapping and the descriptor. segment.json is read first because its document count and dimension
// are what the other files are measured against.
Result<Segment> Segment::open(const fs::path& dir, SegmentCheck check) {
    Segment s;
    const bool full = check == SegmentCheck::Full;
    std::vector<FileChecksum> sums;  // of the files as read here (full check only)
    // Called while the bytes of a file are at hand, so the checksum covers the same bytes that are
    // checked and loaded. Without the full check it does nothing.
    auto sum = [&](const char* name, std::string_view bytes) {
        if (full) sums.push_back(FileChecksum{name, bytes.size(), crc32c(bytes)});
    };

    SegmentMeta meta;
    {
        const fs::path mp = dir / kSegmentMetaFile;
        VEMRIX_TRY(std::string text, read_file_bytes(mp, kMaxSegmentJsonBytes));
        auto parsed = SegmentMeta::from_json(text);
        if (!parsed.ok()) return parsed.error().with_prefix(mp.string() + ": ");
        meta = *parsed;
        sum(kSegmentMetaFile, text);
    }
    s.meta_ = meta;

    // vectors.bin must hold exactly doc_count rows of `dimension` floats.
    {
        const fs::path vp = dir / kVectorsFile;
        VEMRIX_TRY(auto fd, open_fd(vp));
        struct stat st {};
        if (::fstat(*fd, &st) != 0) return fs_error("failed to stat", vp, errno);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        // The product is formed in 128 bits because it can exceed 64: 2^62 documents of dimension
        // 4 would need 2^66 bytes, which would wrap to 0 and match an empty file. An ordinary case
        // is 10 documents of dimension 384, which need 15360 bytes.
        const unsigned __int128 want =
            static_cast<unsigned __int128>(meta.doc_count) * meta.dimension * sizeof(float);
        if (want != size)
            return make_error(
                "corrupt segment {}: vectors.bin holds {} bytes, {} documents of dimension {} need "
                "{}",
                dir.string(), size, meta.doc_count, meta.dimension,
                want > UINT64_MAX ? std::string("more than 2^64")
                                  : std::to_string(static_cast<uint64_t>(want)));
        s.vectors_ = std::make_unique<Mapping>();
        if (size > 0) {
            // The mapping stays valid after `fd` closes the file at the end of this block.
            void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, *fd, 0);
            if (p == MAP_FAILED) return fs_error("failed to map", vp, errno);
            s.vectors_->base = p;
            s.vectors_->bytes = static_cast<size_t>(size);
        }
        sum(kVectorsFile, {static_cast<const char*>(s.vectors_->base), s.vectors_->bytes});
    }

    // docs.bin stays open for the text requests.
    uint64_t docs_size = 0;
    {
        const fs::path dp = dir / kDocsFile;
        const Result<int> fd = open_regular_file(dp);
        if (!fd.ok())
            return make_error("failed to open {}: {}", dp.string(), fd.error().to_string());
        s.docs_ = std::make_unique<Descriptor>();
        s.docs_->fd = *fd;
        // The full check maps the texts once for their checksum and takes the size from that same
        // mapping; otherwise the size alone is enough.
        if (full) {
            VEMRIX_TRY(auto docs, map_whole(*fd, dp));
            docs_size = docs->bytes;
            sum(kDocsFile, docs->view());
        } else {
            struct stat st {};
            if (::fstat(*fd, &st) != 0) return fs_error("failed to stat", dp, errno);
            docs_size = static_cast<uint64_t>(st.st_size);
        }
    }

    // docs.idx: one offset per document, each text within docs.bin.
    {
        VEMRIX_TRY(FileMapping idx, FileMapping::open(dir / kDocsIdxFile));
        sum(kDocsIdxFile, idx.bytes());
        auto decoded = decode_docs_idx(idx.bytes());
        if (!decoded.ok())
            return decoded.error().with_prefix("corrupt segment " + dir.string() + ": docs.idx: ");
        // The offsets are a copy, so the mapping of docs.idx can go at the end of the block.
        s.offsets_ = std::move(decoded).value();
        if (s.offsets_.size() != meta.doc_count)
            return make_error("corrupt segment {}: docs.idx holds {} offsets for {} documents",
                              dir.string(), s.offsets_.size(), meta.doc_count);
        uint64_t expect = 0;  // each text starts one line feed after the previous one ends
        for (size_t i = 0; i < s.offsets_.size(); ++i) {
            // Offsets must rise strictly, because even an empty text takes up its line feed: 0 and
            // 1 are valid, 0 and 0 are not. An offset equal to the file size fails as well, since
            // no room is left for that line feed.
            if (s.offsets_[i] < expect || s.offsets_[i] >= docs_size)
                return make_error(
                    "corrupt segment {}: docs.idx offset {} of document {} is out of order or "
                    "beyond docs.bin ({} bytes)",
                    dir.string(), s.offsets_[i], i, docs_size);
            expect = s.offsets_[i] + 1;
        }
    }

    // bm25.bin: the keyword index of exactly these documents.
    {
        VEMRIX_TRY(FileMapping bytes, FileMapping::open(dir / kBm25File));
        sum(kBm25File, bytes.bytes());
        auto ix = Bm25Index::deserialize(bytes.bytes());
        if (!ix.ok())
            return ix.error().with_prefix("corrupt segment " + dir.string() + ": bm25.bin: ");
        // Keyword hits are document numbers too, so an index over another number of documents
        // would not line up with the other files.
        if (ix->doc_count() != meta.doc_count)
            return make_error(
                "corrupt segment {}: bm25.bin indexes {} documents, segment.json lists {}",
                dir.string(), ix->doc_count(), meta.doc_count);
        s.keywords_ = std::move(ix).value();
    }

    // metadata.jsonl, held in memory.
    s.lines_ = std::make_unique<MetadataLines>();
    // metadata_lines() builds its path from dir_ and fills lines_, so both have to be set before
    // the call below.
    s.dir_ = dir;
    {
        const MetadataLines& ml = s.metadata_lines();
        if (!ml.status.ok())
            return ml.status.error().with_prefix("failed to read " +
                                                 (dir / kMetadataFile).string() + ": ");
        sum(kMetadataFile, ml.text);
    }
    // This waits until all six files have been read and summed.
    if (full) VEMRIX_TRY_STATUS(check_recorded_sums(dir, sums));
    // The mapped vectors count in full, although the system may page them in and out. The texts do
    // not count, as they are read from disk for each request.
    s.resident_bytes_ = static_cast<uint64_t>(s.vectors_->bytes) + s.keywords_.memory_bytes() +
                        s.offsets_.capacity() * sizeof(uint64_t) + s.lines_->text.capacity() +
                        s.lines_->lines.capacity() * sizeof(std::pair<size_t, size_t>) +
                        sizeof(Segment);
    return s;
}

// A text runs from its own offset to the next one, less the line feed between them: with offsets 0
// and 6, document 0 is the 5 bytes 0 to 4. The last text has no next offset and ends at the
// current file size.
Result<std::string> Segment::get_text(uint64_t doc) const {
    if (doc >= meta_.doc_count) return make_error("Document ID out of range");
    if (doc >= offsets_.size()) return make_error("No offset stored for document {}", doc);
    const fs::path p = dir_ / kDocsFile;
    const int fd = docs_->fd;
    const uint64_t start = offsets_[static_cast<size_t>(doc)];
    uint64_t end;
    if (doc + 1 < offsets_.size()) {
        end = offsets_[static_cast<size_t>(doc) + 1];
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fs_error("failed to stat", p, errno);
        end = static_cast<uint64_t>(st.st_size);
    }
    // This also keeps the subtraction below from wrapping around.
    if (end <= start)
        return make_error("Corrupt text offsets for document {}: {}..{}", doc, start, end);
    const uint64_t len = end - start - 1;
    std::string out(static_cast<size_t>(len), '\0');
    size_t got = 0;
    // pread may deliver less than asked for, so the loop goes on until the buffer is full. It
    // takes an explicit offset and leaves the file position alone, so calls sharing the descriptor
    // do not disturb each other.
    while (got < out.size()) {
        ssize_t r =
            ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fs_error("failed to read", p, errno);
        }
        // Zero bytes means end of file, so the file is now shorter than the offsets imply.
        if (r == 0) return make_error("failed to fill whole buffer: {} ends early", p.string());
        got += static_cast<size_t>(r);
    }
    if (!is_valid_utf8(out))
        return make_error("Invalid UTF-8: invalid utf-8 sequence in document {}", doc);
    return out;
}

// Loads and splits the file on the first call; later calls return the same object. A failed read
// counts as done as well: its status is kept and the file is not tried again. Callers must look at
// `status` before using the lines.
const Segment::MetadataLines& Segment::metadata_lines() const {
    MetadataLines& ml = *lines_;
    std::call_once(ml.once, [&] {
        auto text = read_file_bytes(dir_ / kMetadataFile);
        if (!text.ok()) {
            ml.status = text.error();
            return;
        }
        ml.text = std::move(text).value();
        size_t b = 0;
        const std::string& t = ml.text;
        // "a\r\nb" gives the ranges [0, 1) and [3, 4): a '\r' is left out only before a line feed.
        // A final line feed adds no empty line, but a blank line in between counts and takes up a
        // document number.
        while (b < t.size()) {
            size_t nl = t.find('\n', b);
            size_t e = nl == std::string::npos ? t.size() : nl;
            size_t le = e;
            if (nl != std::string::npos && le > b && t[le - 1] == '\r') --le;
            ml.lines.emplace_back(b, le);
            b = nl == std::string::npos ? t.size() : nl + 1;
        }
    });
    return ml;
}

// Counts the lines really found in the file, not the documents that segment.json lists; verify()
// compares the two.
Result<uint64_t> Segment::metadata_line_count() const {
    const MetadataLines& ml = metadata_lines();
    if (!ml.status.ok()) return ml.status.error();
    return static_cast<uint64_t>(ml.lines.size());
}

// The range check uses the number of lines found, since that is what is indexed here. The line is
// parsed anew on each call and the result is not kept.
Result<Metadata> Segment::get_metadata(uint64_t doc) const {
    const MetadataLines& ml = metadata_lines();
    if (!ml.status.ok()) return ml.status.error();
    if (doc >= ml.lines.size()) return make_error("Document ID out of range");
    const auto [b, e] = ml.lines[static_cast<size_t>(doc)];
    std::string_view line(ml.text.data() + b, e - b);
    if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
    return parse_metadata_line(line);
}

// Returns no hits, not an error, when the query has the wrong length, k is zero or the query is
// too short a vector to have a direction.
std::vector<std::pair<uint64_t, float>> Segment::search_semantic(std::span<const float> query,
                                                                 size_t k) const {
    std::vector<std::pair<uint64_t, float>> out;
    const uint64_t dim = meta_.dimension;
    if (query.size() != dim || k == 0 || dim == 0) return out;
    float qq = 0.0f;
    for (float v : query) qq += v * v;
    const float qn = std::sqrt(qq);
    // Written as a negation so that a NaN norm is rejected too, as every comparison with NaN is
    // false. The query (3, 4) has the norm 5 and passes.
    if (!(qn >= 1e-9f)) return out;
    // The row count is also limited by what the mapping holds, so the scan cannot run past its
    // end.
    const size_t rows =
        std::min<uint64_t>(meta_.doc_count, vectors_->bytes / (dim * sizeof(float)));
    if (rows == 0) return out;
    const auto* base = static_cast<const float*>(vectors_->base);
    return cosine_top_k(query.data(), qn, base, rows, static_cast<size_t>(dim), k);
}

}  // namespace vemrix

namespace vemrix {

// The span points straight into the mapping, so it is valid only as long as the mapping is. Row
// `doc` begins at float doc * dim: document 2 of dimension 3 begins at float 6. An unknown
// document gives an empty span.
std::span<const float> Segment::vector(uint64_t doc) const {
    const uint64_t dim = meta_.dimension;
    if (dim == 0 || !vectors_ || doc >= meta_.doc_count) return {};
    if (doc >= vectors_->bytes / (dim * sizeof(float))) return {};
    return {static_cast<const float*>(vectors_->base) + doc * dim, static_cast<size_t>(dim)};
}

// Reads all metadata and all texts and stops at the first fault, so its cost grows with the size
// of the segment.
Status Segment::verify() const {
    const std::string where = "corrupt segment " + dir_.string() + ": ";

    // One valid metadata line per document.
    const MetadataLines& ml = metadata_lines();
    if (!ml.status.ok()) return ml.status.error().with_prefix(where + kMetadataFile + ": ");
    if (ml.lines.size() != meta_.doc_count)
        return make_error("{}{}: holds {} lines for {} documents", where, kMetadataFile,
                          ml.lines.size(), meta_.doc_count);
    for (size_t i = 0; i < ml.lines.size(); ++i) {
        const auto [b, e] = ml.lines[i];
        const std::string_view line(ml.text.data() + b, e - b);
        if (!is_valid_utf8(line))
            return make_error("{}{}: line {} is not UTF-8", where, kMetadataFile, i + 1);
        // Parsed only to learn whether it can be; the result is thrown away.
        auto parsed = parse_metadata_line(line);
        if (!parsed.ok())
            return parsed.error().with_prefix(
                fmt::format("{}{}: line {}: ", where, kMetadataFile, i + 1));
    }
    // Splitting accepts a last line without a line feed, so the line count alone would not reveal
    // this.
    if (!ml.text.empty() && ml.text.back() != '\n')
        return make_error("{}{}: the last line is cut short", where, kMetadataFile);

    // Every text UTF-8 and followed by its line feed.
    auto docs = map_whole(docs_->fd, dir_ / kDocsFile);
    if (!docs.ok()) return docs.error().with_prefix(where + kDocsFile + ": ");
    const std::string_view all = (*docs)->view();
    for (size_t i = 0; i < offsets_.size(); ++i) {
        const uint64_t start = offsets_[i];
        const uint64_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : all.size();
        // The order of the tests matters: the first two make sure that end - 1 lies inside the
        // view before that byte is read.
        if (end <= start || end > all.size() || all[static_cast<size_t>(end - 1)] != '\n')
            return make_error("{}{}: text {} does not end in a line feed at byte {}", where,
                              kDocsFile, i, end - 1);
        if (!is_valid_utf8(
                all.substr(static_cast<size_t>(start), static_cast<size_t>(end - start - 1))))
            return make_error("{}{}: text {} is not UTF-8", where, kDocsFile, i);
    }
    return {};
}

}  // namespace vemrix

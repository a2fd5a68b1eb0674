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

struct Segment::Mapping {
    void* base = nullptr;
    size_t bytes = 0;
    ~Mapping() {
        if (base != nullptr) ::munmap(base, bytes);
    }
};

struct Segment::MetadataLines {
    std::once_flag once;
    Status status;
    std::string text;
    std::vector<std::pair<size_t, size_t>> lines;  // [begin, end) without the terminator
};

Segment::Segment() = default;
Segment::Segment(Segment&&) noexcept = default;
Segment& Segment::operator=(Segment&&) noexcept = default;
Segment::~Segment() = default;

Result<std::vector<uint64_t>> decode_docs_idx(std::string_view bytes) {
    ByteReader r(bytes);
    VEMRIX_TRY(uint64_t n, r.count(8));
    std::vector<uint64_t> offsets(static_cast<size_t>(n));
    VEMRIX_TRY_STATUS(r.raw(offsets.data(), offsets.size() * 8));
    return offsets;
}

namespace {

Result<std::unique_ptr<int, void (*)(int*)>> open_fd(const fs::path& p) {
    const Result<int> opened = open_regular_file(p);
    if (!opened.ok()) return make_error("failed to open {}: {}", p.string(), opened.error().to_string());
    const int fd = *opened;
    return std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
}

}  // namespace

Result<Segment> Segment::open(const fs::path& dir) {
    Segment s;
    VEMRIX_TRY(SegmentMeta meta, read_segment_meta(dir / kSegmentMetaFile));
    s.meta_ = meta;

    // vectors.bin must hold exactly doc_count rows of `dimension` floats.
    {
        const fs::path vp = dir / kVectorsFile;
        VEMRIX_TRY(auto fd, open_fd(vp));
        struct stat st {};
        if (::fstat(*fd, &st) != 0) return fs_error("failed to stat", vp, errno);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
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
            void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, *fd, 0);
            if (p == MAP_FAILED) return fs_error("failed to map", vp, errno);
            s.vectors_->base = p;
            s.vectors_->bytes = static_cast<size_t>(size);
        }
    }

    // docs.idx: one offset per document, each text within docs.bin.
    {
        VEMRIX_TRY(FileMapping idx, FileMapping::open(dir / kDocsIdxFile));
        auto decoded = decode_docs_idx(idx.bytes());
        if (!decoded.ok())
            return decoded.error().with_prefix("corrupt segment " + dir.string() + ": docs.idx: ");
        s.offsets_ = std::move(decoded).value();
        if (s.offsets_.size() != meta.doc_count)
            return make_error("corrupt segment {}: docs.idx holds {} offsets for {} documents",
                              dir.string(), s.offsets_.size(), meta.doc_count);
        VEMRIX_TRY(uint64_t docs_size, file_size_of(dir / kDocsFile));
        uint64_t expect = 0;  // each text starts one line feed after the previous one ends
        for (size_t i = 0; i < s.offsets_.size(); ++i) {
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
        auto ix = Bm25Index::deserialize(bytes.bytes());
        if (!ix.ok())
            return ix.error().with_prefix("corrupt segment " + dir.string() + ": bm25.bin: ");
        if (ix->doc_count() != meta.doc_count)
            return make_error(
                "corrupt segment {}: bm25.bin indexes {} documents, segment.json lists {}",
                dir.string(), ix->doc_count(), meta.doc_count);
        s.keywords_ = std::move(ix).value();
    }
    s.lines_ = std::make_unique<MetadataLines>();
    s.dir_ = dir;
    // The metadata text joins the segment on its first request; counted here
    // by its file size.
    const auto metadata_bytes = file_size_of(dir / kMetadataFile);
    s.resident_bytes_ = static_cast<uint64_t>(s.vectors_->bytes) + s.keywords_.memory_bytes() +
                        s.offsets_.capacity() * sizeof(uint64_t) +
                        (metadata_bytes.ok() ? *metadata_bytes : 0) + sizeof(Segment);
    return s;
}

Result<std::string> Segment::get_text(uint64_t doc) const {
    if (doc >= meta_.doc_count) return make_error("Document ID out of range");
    if (doc >= offsets_.size()) return make_error("No offset stored for document {}", doc);
    const fs::path p = dir_ / kDocsFile;
    VEMRIX_TRY(auto fd, open_fd(p));
    const uint64_t start = offsets_[static_cast<size_t>(doc)];
    uint64_t end;
    if (doc + 1 < offsets_.size()) {
        end = offsets_[static_cast<size_t>(doc) + 1];
    } else {
        struct stat st {};
        if (::fstat(*fd, &st) != 0) return fs_error("failed to stat", p, errno);
        end = static_cast<uint64_t>(st.st_size);
    }
    if (end <= start)
        return make_error("Corrupt text offsets for document {}: {}..{}", doc, start, end);
    const uint64_t len = end - start - 1;
    std::string out(static_cast<size_t>(len), '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r =
            ::pread(*fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fs_error("failed to read", p, errno);
        }
        if (r == 0) return make_error("failed to fill whole buffer: {} ends early", p.string());
        got += static_cast<size_t>(r);
    }
    if (!is_valid_utf8(out))
        return make_error("Invalid UTF-8: invalid utf-8 sequence in document {}", doc);
    return out;
}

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

Result<uint64_t> Segment::metadata_line_count() const {
    const MetadataLines& ml = metadata_lines();
    if (!ml.status.ok()) return ml.status.error();
    return static_cast<uint64_t>(ml.lines.size());
}

Result<Metadata> Segment::get_metadata(uint64_t doc) const {
    const MetadataLines& ml = metadata_lines();
    if (!ml.status.ok()) return ml.status.error();
    if (doc >= ml.lines.size()) return make_error("Document ID out of range");
    const auto [b, e] = ml.lines[static_cast<size_t>(doc)];
    std::string_view line(ml.text.data() + b, e - b);
    if (!is_valid_utf8(line)) return make_error("stream did not contain valid UTF-8");
    return parse_metadata_line(line);
}

std::vector<std::pair<uint64_t, float>> Segment::search_semantic(std::span<const float> query,
                                                                 size_t k) const {
    std::vector<std::pair<uint64_t, float>> out;
    const uint64_t dim = meta_.dimension;
    if (query.size() != dim || k == 0 || dim == 0) return out;
    float qq = 0.0f;
    for (float v : query) qq += v * v;
    const float qn = std::sqrt(qq);
    if (!(qn >= 1e-9f)) return out;
    const size_t rows =
        std::min<uint64_t>(meta_.doc_count, vectors_->bytes / (dim * sizeof(float)));
    if (rows == 0) return out;
    const auto* base = static_cast<const float*>(vectors_->base);
    return cosine_top_k(query.data(), qn, base, rows, static_cast<size_t>(dim), k);
}

}  // namespace vemrix

namespace vemrix {

std::span<const float> Segment::vector(uint64_t doc) const {
    const uint64_t dim = meta_.dimension;
    if (dim == 0 || !vectors_ || doc >= meta_.doc_count) return {};
    if (doc >= vectors_->bytes / (dim * sizeof(float))) return {};
    return {static_cast<const float*>(vectors_->base) + doc * dim, static_cast<size_t>(dim)};
}

namespace {

// The files a segment's checksums.json must account for.
constexpr const char* kSummedSegmentFiles[] = {kVectorsFile,  kDocsFile, kDocsIdxFile,
                                               kMetadataFile, kBm25File, kSegmentMetaFile};

}  // namespace

Status Segment::verify() const {
    const std::string where = "corrupt segment " + dir_.string() + ": ";

    // Sizes and checksums, when the segment recorded them.
    const fs::path sums_path = dir_ / kChecksumsFile;
    std::error_code ec;
    if (fs::symlink_status(sums_path, ec).type() != fs::file_type::not_found) {
        auto sums = read_segment_checksums(sums_path);
        if (!sums.ok()) return sums.error().with_prefix(where);
        for (const char* name : kSummedSegmentFiles) {
            const auto it = std::find_if(sums->files.begin(), sums->files.end(),
                                         [&](const FileChecksum& f) { return f.file == name; });
            if (it == sums->files.end())
                return make_error("{}{}: has no entry for {}", where, kChecksumsFile, name);
            auto bytes = FileMapping::open(dir_ / name);
            if (!bytes.ok()) return bytes.error().with_prefix(where + name + ": ");
            const std::string_view data = bytes->bytes();
            if (data.size() != it->bytes)
                return make_error("{}{}: holds {} bytes, {} records {}", where, name, data.size(),
                                  kChecksumsFile, it->bytes);
            const uint32_t sum = crc32c(data);
            if (sum != it->crc32c)
                return make_error("{}{}: its contents changed: CRC-32C {:08x}, {} records {:08x}",
                                  where, name, sum, kChecksumsFile, it->crc32c);
        }
    }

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
        auto parsed = parse_metadata_line(line);
        if (!parsed.ok())
            return parsed.error().with_prefix(
                fmt::format("{}{}: line {}: ", where, kMetadataFile, i + 1));
    }
    if (!ml.text.empty() && ml.text.back() != '\n')
        return make_error("{}{}: the last line is cut short", where, kMetadataFile);

    // Every text UTF-8 and followed by its line feed.
    auto docs = FileMapping::open(dir_ / kDocsFile);
    if (!docs.ok()) return docs.error().with_prefix(where + kDocsFile + ": ");
    const std::string_view all = docs->bytes();
    for (size_t i = 0; i < offsets_.size(); ++i) {
        const uint64_t start = offsets_[i];
        const uint64_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : all.size();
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

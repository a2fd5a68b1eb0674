// Segment readers on arbitrary bytes: the six files of a segment directory are
// cut from the input, written to a scratch directory and opened; an open that
// succeeds is then read in every way. Also feeds the raw input to the
// in-memory decoders. Nothing may crash, read out of bounds or allocate
// without bound.
//
// Input layout: six little-endian u32 lengths (segment.json, vectors.bin,
// docs.idx, docs.bin, metadata.jsonl, bm25.bin), then the files' bytes in
// that order; lengths are clamped to what is left.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rag/index_files.h"
#include "rag/segment.h"
#include "search/bm25.h"

namespace {

namespace fs = std::filesystem;

struct ScratchDir {
    fs::path path;
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& scratch() {
    static const ScratchDir dir{[] {
        // Memory-backed when available: every input rewrites six files.
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("vemrix_segment_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }()};
    return dir.path;
}

void put(const fs::path& p, std::string_view bytes) {
    std::error_code ec;
    fs::remove(p, ec);  // a fresh file, not a truncated one (truncation can force a flush)
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vemrix;
    const std::string_view all(reinterpret_cast<const char*>(data), size);

    // In-memory decoders on the whole input.
    (void)Bm25Index::deserialize(all);
    (void)decode_docs_idx(all);
    (void)SegmentMeta::from_json(all);
    (void)SegmentChecksums::from_json(all);
    (void)IndexConfig::from_json(all);

    static const char* kNames[6] = {"segment.json", "vectors.bin",    "docs.idx",
                                    "docs.bin",     "metadata.jsonl", "bm25.bin"};
    if (size < 24) return 0;
    uint32_t lens[6];
    std::memcpy(lens, data, sizeof lens);
    size_t at = 24;
    const fs::path& dir = scratch();
    for (int i = 0; i < 6; ++i) {
        const size_t n = std::min<size_t>(lens[i], size - at);
        put(dir / kNames[i], all.substr(at, n));
        at += n;
    }
    auto seg = Segment::open(dir);
    if (!seg.ok()) return 0;
    (void)seg->metadata_line_count();
    (void)seg->verify();
    const uint64_t n = std::min<uint64_t>(seg->doc_count(), 64);
    for (uint64_t d = 0; d <= n; ++d) {
        (void)seg->get_text(d);
        (void)seg->get_metadata(d);
    }
    (void)seg->get_text(UINT64_MAX);
    if (seg->dimension() <= 4096) {
        std::vector<float> q(static_cast<size_t>(seg->dimension()), 1.0f);
        (void)seg->search_semantic(q, 5);
    }
    (void)seg->keyword_index().search("hello world doc", 5);
    return 0;
}

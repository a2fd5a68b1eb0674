// The index directory layout and its three JSON records: config.json
// (IndexConfig), index.json (IndexManifest) and each segment's segment.json
// (SegmentMeta).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace vemrix {

inline constexpr const char* kConfigFile = "config.json";
inline constexpr const char* kManifestFile = "index.json";
inline constexpr const char* kSegmentsDir = "segments";
inline constexpr const char* kTempDir = "temp";
inline constexpr const char* kSegmentMetaFile = "segment.json";
// The size and CRC-32C of every other file of a segment, written with it so
// that damage to any of them can be told apart from a sound segment.
inline constexpr const char* kChecksumsFile = "checksums.json";

struct IndexConfig {
    uint64_t dimension = 0;
    uint64_t max_docs_per_segment = 10000;
    uint64_t max_segment_memory = 104857600;
    std::optional<std::string> embedding_model;
    std::optional<std::string> model_name;
    std::optional<uint64_t> created_at;
    uint32_t version = 1;

    std::string to_json() const;
    static Result<IndexConfig> from_json(std::string_view text);
    bool operator==(const IndexConfig&) const = default;
};

struct IndexManifest {
    uint64_t total_docs = 0;
    uint64_t segment_count = 0;
    uint64_t dimension = 0;

    std::string to_json() const;
    bool operator==(const IndexManifest&) const = default;
};

struct SegmentMeta {
    uint64_t id = 0;
    uint64_t doc_count = 0;
    uint64_t dimension = 0;
    uint64_t created_at = 0;
    uint64_t total_bytes = 0;

    std::string to_json() const;
    static Result<SegmentMeta> from_json(std::string_view text);
    bool operator==(const SegmentMeta&) const = default;
};

struct FileChecksum {
    std::string file;  // a name inside the segment directory
    uint64_t bytes = 0;
    uint32_t crc32c = 0;
    bool operator==(const FileChecksum&) const = default;
};

// checksums.json: {"algorithm": "crc32c", "<file>": {"bytes": n, "crc32c": c}, ...}
struct SegmentChecksums {
    std::vector<FileChecksum> files;

    std::string to_json() const;
    static Result<SegmentChecksums> from_json(std::string_view text);
};

// The segment numbers a finished segment directory holds the documents of:
// one number for a segment written by the index writer, a run of numbers
// for a segment merged from the segments of that run.
struct SegmentSpan {
    uint64_t first = 0;
    uint64_t last = 0;
    bool contains(const SegmentSpan& o) const { return first <= o.first && o.last <= last; }
    bool operator==(const SegmentSpan&) const = default;
};

// "seg_" + the number zero-padded to six digits: a finished segment.
std::string segment_dir_name(uint64_t number);
// "seg_" + first + "-" + last, both padded to six digits: a segment merged
// from the segments numbered first to last. In byte order it sorts after
// "seg_<first>" and before "seg_<last + 1>", where the documents it holds belong.
std::string merged_segment_dir_name(SegmentSpan span);
// "seg_" + the plain number: a segment being built under temp/.
std::string temp_segment_dir_name(uint64_t number);
// The number of a "seg_..." name (digits with an optional leading "+"), if any.
std::optional<uint64_t> parse_segment_number(std::string_view name);
// The span of a finished segment's directory name: "seg_<n>" holds {n, n},
// "seg_<first>-<last>" (first <= last) holds {first, last}; none for any
// other name.
std::optional<SegmentSpan> parse_segment_span(std::string_view name);
// The span of a name exactly as the writer spells it: segment_dir_name(n),
// or merged_segment_dir_name of a span of two or more numbers. Any other
// spelling ("seg_5", "seg_+5", "seg_000005-000005", "seg_000005.bak") is
// not a segment of the index.
std::optional<SegmentSpan> canonical_segment_span(std::string_view name);

// Reads and parses a JSON record file (config.json or segment.json). Every
// failure names the file.
Result<IndexConfig> read_index_config(const std::filesystem::path& file);
Result<SegmentMeta> read_segment_meta(const std::filesystem::path& file);
Result<SegmentChecksums> read_segment_checksums(const std::filesystem::path& file);

}  // namespace vemrix

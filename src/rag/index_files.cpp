/*
 * Converts index metadata between structs and JSON text, and segment numbers between integers and
 * directory names. The file readers load a size-limited text, pass it to the matching from_json
 * and put the file path in front of a parse error. Flat records go through field tables whose
 * order fixes the positions used when reading, while the checksum list has file names as keys and
 * is parsed by hand. Name parsing accepts loose spellings, and a stricter check on top of it
 * accepts only the spelling the name builders produce.
 */
#include "rag/index_files.h"

#include <fmt/format.h>

#include <array>

#include "rag/fs_util.h"
#include "rag/json_text.h"
#include "search/binary_codec.h"

namespace vemrix {

namespace {

// The order is a contract: IndexConfig::from_json picks the values by position, so inserting or
// moving a row means renumbering its v[...] accesses. The names must also match those written by
// to_json.
constexpr std::array<JsonRecordField, 7> kConfigFields{{
    {"dimension", JsonFieldKind::U64},
    {"max_docs_per_segment", JsonFieldKind::U64},
    {"max_segment_memory", JsonFieldKind::U64},
    {"embedding_model", JsonFieldKind::OptStr},
    {"model_name", JsonFieldKind::OptStr},
    {"created_at", JsonFieldKind::OptU64},
    {"version", JsonFieldKind::U32},
}};

// SegmentMeta::from_json reads by position in this order.
constexpr std::array<JsonRecordField, 5> kSegmentFields{{
    {"id", JsonFieldKind::U64},
    {"doc_count", JsonFieldKind::U64},
    {"dimension", JsonFieldKind::U64},
    {"created_at", JsonFieldKind::U64},
    {"total_bytes", JsonFieldKind::U64},
}};

// JSON files are small; anything larger is not one of ours.
constexpr uint64_t kMaxJsonBytes = 16u << 20;

}  // namespace

std::string IndexConfig::to_json() const {
    return JsonRecordWriter()
        .u64("dimension", dimension)
        .u64("max_docs_per_segment", max_docs_per_segment)
        .u64("max_segment_memory", max_segment_memory)
        .opt_str("embedding_model", embedding_model)
        .opt_str("model_name", model_name)
        .opt_u64("created_at", created_at)
        .u64("version", version)
        .finish();
}

Result<IndexConfig> IndexConfig::from_json(std::string_view text) {
    VEMRIX_TRY(auto v, read_json_record(text, "IndexConfig", kConfigFields));
    IndexConfig c;
    c.dimension = v[0].get<uint64_t>();
    c.max_docs_per_segment = v[1].get<uint64_t>();
    c.max_segment_memory = v[2].get<uint64_t>();
    // The optional fields may come back as null; the member then keeps its default.
    if (v[3].is_string()) c.embedding_model = v[3].get<std::string>();
    if (v[4].is_string()) c.model_name = v[4].get<std::string>();
    if (!v[5].is_null()) c.created_at = v[5].get<uint64_t>();
    c.version = static_cast<uint32_t>(v[6].get<uint64_t>());
    return c;
}

std::string IndexManifest::to_json() const {
    return JsonRecordWriter()
        .u64("total_docs", total_docs)
        .u64("segment_count", segment_count)
        .u64("dimension", dimension)
        .finish();
}

std::string SegmentMeta::to_json() const {
    return JsonRecordWriter()
        .u64("id", id)
        .u64("doc_count", doc_count)
        .u64("dimension", dimension)
        .u64("created_at", created_at)
        .u64("total_bytes", total_bytes)
        .finish();
}

Result<SegmentMeta> SegmentMeta::from_json(std::string_view text) {
    VEMRIX_TRY(auto v, read_json_record(text, "SegmentMeta", kSegmentFields));
    SegmentMeta m;
    m.id = v[0].get<uint64_t>();
    m.doc_count = v[1].get<uint64_t>();
    m.dimension = v[2].get<uint64_t>();
    m.created_at = v[3].get<uint64_t>();
    m.total_bytes = v[4].get<uint64_t>();
    return m;
}

std::string SegmentChecksums::to_json() const {
    // The algorithm entry comes first, so each file entry can begin with a comma and an empty list
    // still gives valid JSON.
    std::string out = "{\n  \"algorithm\": \"crc32c\"";
    for (const FileChecksum& f : files) {
        out += ",\n  ";
        // File names become JSON keys and need escaping; the numbers can be formatted directly.
        json_append_string(out, f.file);
        out += fmt::format(": {{\"bytes\": {}, \"crc32c\": {}}}", f.bytes, f.crc32c);
    }
    out += "\n}";
    return out;
}

// Inverse of to_json. One malformed entry rejects the whole text, so a caller gets no partial
// list.
Result<SegmentChecksums> SegmentChecksums::from_json(std::string_view text) {
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
    nlohmann::json root;
    try {
        // The parser throws on bad syntax; the exception is turned into an error result here.
        root = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return make_error("{}", e.what());
    }
    if (!root.is_object()) return make_error("expected an object");
    auto algorithm = root.find("algorithm");
    // A missing algorithm is refused like a different one, because the sums could not be compared.
    if (algorithm == root.end() || *algorithm != "crc32c")
        return make_error("\"algorithm\" is not \"crc32c\"");
    SegmentChecksums out;
    // The remaining keys are file names. The JSON object keeps its keys sorted, so the files come
    // out in name order and not in the order they were written.
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (it.key() == "algorithm") continue;
        const nlohmann::json& v = it.value();
        // Presence is tested before indexing, because operator[] on a const object requires the
        // key to exist. The unsigned test turns away negative and fractional numbers, and the
        // range test keeps the cast below from cutting a value such as 4294967296 down to 0.
        if (!v.is_object() || !v.contains("bytes") || !v.contains("crc32c") ||
            !v["bytes"].is_number_unsigned() || !v["crc32c"].is_number_unsigned() ||
            v["crc32c"].get<uint64_t>() > UINT32_MAX)
            return make_error("the entry of {} is not {{\"bytes\": n, \"crc32c\": c}}", it.key());
        out.files.push_back(FileChecksum{it.key(), v["bytes"].get<uint64_t>(),
                                         static_cast<uint32_t>(v["crc32c"].get<uint64_t>())});
    }
    return out;
}

// Six digits are a minimum width: 7 gives "seg_000007" and 1234567 gives "seg_1234567".
std::string segment_dir_name(uint64_t number) { return fmt::format("seg_{:06}", number); }

// Both ends are inclusive: segments 3 to 7 give "seg_000003-000007".
std::string merged_segment_dir_name(SegmentSpan span) {
    return fmt::format("seg_{:06}-{:06}", span.first, span.last);
}

// Without padding, 7 gives "seg_7", which parse_segment_number reads but canonical_segment_span
// refuses.
std::string temp_segment_dir_name(uint64_t number) { return fmt::format("seg_{}", number); }

namespace {

// Decimal digits only, within 64 bits.
std::optional<uint64_t> parse_decimal_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
        // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// Padding is not checked, so "seg_7", "seg_+7" and "seg_000007" all give 7. A merged name fails at
// its dash.
std::optional<uint64_t> parse_segment_number(std::string_view name) {
    if (name.substr(0, 4) != "seg_") return std::nullopt;
    std::string_view rest = name.substr(4);
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    return parse_decimal_u64(rest);
}

std::optional<SegmentSpan> parse_segment_span(std::string_view name) {
    // A single segment is a span whose two ends are equal.
    if (auto n = parse_segment_number(name)) return SegmentSpan{*n, *n};
    if (name.substr(0, 4) != "seg_") return std::nullopt;
    const std::string_view rest = name.substr(4);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = parse_decimal_u64(rest.substr(0, dash));
    // A second dash lands in this part and fails the digit test, so "seg_1-2-3" is no span.
    const auto last = parse_decimal_u64(rest.substr(dash + 1));
    // Reversed ends are refused, so a returned span has first <= last.
    if (!first || !last || *first > *last) return std::nullopt;
    return SegmentSpan{*first, *last};
}

std::optional<SegmentSpan> canonical_segment_span(std::string_view name) {
    const auto span = parse_segment_span(name);
    if (!span) return std::nullopt;
    // Spells the parsed span again and compares, which leaves one accepted name per span: "seg_+7"
    // fails, and so does "seg_000003-000003", whose proper name is "seg_000003".
    const std::string spelled = span->first == span->last ? segment_dir_name(span->first)
                                                          : merged_segment_dir_name(*span);
    if (spelled != name) return std::nullopt;
    return span;
}

Result<IndexConfig> read_index_config(const std::filesystem::path& file) {
    VEMRIX_TRY(std::string text, read_file_bytes(file, kMaxJsonBytes));
    auto config = IndexConfig::from_json(text);
    // Parse errors do not know which file the text came from, so the path is added here. A failed
    // read returns earlier, with its own error unchanged.
    if (!config.ok()) return config.error().with_prefix(file.string() + ": ");
    return config;
}

Result<SegmentChecksums> read_segment_checksums(const std::filesystem::path& file) {
    VEMRIX_TRY(std::string text, read_file_bytes(file, kMaxJsonBytes));
    auto sums = SegmentChecksums::from_json(text);
    if (!sums.ok()) return sums.error().with_prefix(file.string() + ": ");
    return sums;
}

Result<SegmentMeta> read_segment_meta(const std::filesystem::path& file) {
    VEMRIX_TRY(std::string text, read_file_bytes(file, kMaxJsonBytes));
    auto meta = SegmentMeta::from_json(text);
    if (!meta.ok()) return meta.error().with_prefix(file.string() + ": ");
    return meta;
}

}  // namespace vemrix

/*
 * Turns index records and metadata into JSON text and reads them back under checks stricter than
 * the parser's own. On the way out, each string, key or value, goes through one escaping routine,
 * and a record builds up in a single buffer, member by member, until the closing brace is added to
 * a copy. On the way in, the text is parsed whole first and then held against a table of fields,
 * whose order sets the order of the returned values. Parser exceptions are caught here and come
 * back as error results.
 */
#include "rag/json_text.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "engine/json/json_errors.h"
#include "search/binary_codec.h"

namespace vemrix {

using nlohmann::json;

void json_append_string(std::string& out, std::string_view s) {
    static const char* kHex = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        // Without the cast, on platforms where char is signed, bytes from 0x80 up would be
        // negative, pass the test for controls below and break up UTF-8 sequences.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string json_compact_object(const Metadata& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out.push_back(',');
        first = false;
        json_append_string(out, k);
        out.push_back(':');
        json_append_string(out, v);
    }
    out.push_back('}');
    return out;
}

// Writes the separator and the key, so a value must follow at once. The comma goes before every
// member but the first, which leaves none trailing.
void JsonRecordWriter::key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_ += "\n  ";
    json_append_string(out_, k);
    out_ += ": ";
}

JsonRecordWriter& JsonRecordWriter::u64(std::string_view k, uint64_t v) {
    key(k);
    out_ += std::to_string(v);
    return *this;
}

// An empty optional is still written, as null, so the member is present in every record;
// check_value accepts null for the optional kinds.
JsonRecordWriter& JsonRecordWriter::opt_u64(std::string_view k, const std::optional<uint64_t>& v) {
    key(k);
    out_ += v ? std::to_string(*v) : std::string("null");
    return *this;
}

JsonRecordWriter& JsonRecordWriter::opt_str(std::string_view k,
                                            const std::optional<std::string>& v) {
    key(k);
    if (v)
        json_append_string(out_, *v);
    else
        out_ += "null";
    return *this;
}

// Leaves the buffer open, since the brace goes on a copy. A record with no members comes out as an
// opening brace, a line feed and a closing brace.
std::string JsonRecordWriter::finish() const { return out_ + "\n}"; }

namespace {

// Checks one value against its kind; returns an error text or empty.
std::string check_value(const json& v, JsonFieldKind kind) {
    // The kinds without a null case refuse null as an invalid type. OptU64 handles null itself and
    // shares the rest with U64.
    switch (kind) {
        case JsonFieldKind::OptStr:
            if (v.is_null() || v.is_string()) return {};
            return fmt::format("invalid type: {}, expected a string", json_value_description(v));
        case JsonFieldKind::OptU64:
            if (v.is_null()) return {};
            [[fallthrough]];
        case JsonFieldKind::U64:
            // The parser stores non-negative integers as unsigned, so only negative ones reach the
            // next test: -1 is an invalid value, while 1.5 or "7" is an invalid type.
            if (v.is_number_unsigned()) return {};
            if (v.is_number_integer())
                return fmt::format("invalid value: {}, expected u64", json_value_description(v));
            return fmt::format("invalid type: {}, expected u64", json_value_description(v));
        case JsonFieldKind::U32:
            if (v.is_number_unsigned()) {
                // 4294967295 passes and 4294967296 is refused, so a caller can narrow the value to
                // 32 bits without loss.
                if (v.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
                    return fmt::format("invalid value: {}, expected u32", json_value_description(v));
                return {};
            }
            return fmt::format("invalid type: {}, expected u32", json_value_description(v));
    }
    return {};
}

}  // namespace

Result<std::vector<json>> read_json_record(std::string_view text, std::string_view struct_name,
                                           std::span<const JsonRecordField> fields) {
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
    // Track the keys of the top-level object to refuse duplicates, which the
    // parser would otherwise merge silently.
    std::set<std::string> seen;
    std::string duplicate;
    auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 means keys of the outermost object, so a nested object may reuse a field's name.
        // Only the first duplicate is kept, and it is reported after parsing, so a syntax error
        // anywhere in the text takes precedence.
        if (depth == 1 && event == json::parse_event_t::key && duplicate.empty()) {
            const std::string k = parsed.get<std::string>();
            for (const auto& f : fields) {
                // Only names in the field table enter the set; a repeated unknown key is skipped
                // like any other unknown key.
                if (k == f.name && !seen.insert(k).second) duplicate = k;
            }
        }
        // Returning false would make the parser drop the value.
        return true;
    };
    json root;
    try {
        root = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const json::exception& e) {  // syntax errors and out-of-range numbers alike
        std::string msg = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto p = msg.find("] "); p != std::string::npos && msg.rfind("[json.", 0) == 0)
            msg = msg.substr(p + 2);
        // Syntax errors name their position; range errors do not.
        if (dynamic_cast<const json::parse_error*>(&e) == nullptr) msg += json_position_suffix(text, text.size());
        // The message can quote the input, braces included, so it is not passed as a format
        // string.
        return Error(msg);
    }
    // Parsed values carry no position, so every error from here on points to the end of the text,
    // not to the offending field.
    const std::string at_end = json_position_suffix(text, text.size());
    // Each slot starts as null, which is what an absent optional field keeps.
    std::vector<json> out(fields.size());
    if (root.is_array()) {
        // Values in an array are matched by place alone, so an optional field cannot be left out
        // and has to be given as null. With three fields, two values fail as an invalid length and
        // four as trailing characters.
        if (root.size() < fields.size())
            return make_error("invalid length {}, expected struct {} with {} elements{}",
                              root.size(), struct_name, fields.size(), at_end);
        if (root.size() > fields.size()) return make_error("trailing characters{}", at_end);
        for (size_t i = 0; i < fields.size(); ++i) {
            std::string err = check_value(root[i], fields[i].kind);
            if (!err.empty()) return make_error("{}{}", err, at_end);
            out[i] = root[i];
        }
        return out;
    }
    if (!root.is_object())
        return make_error("invalid type: {}, expected struct {}{}", json_value_description(root), struct_name,
                          at_end);
    if (!duplicate.empty()) return make_error("duplicate field `{}`{}", duplicate, at_end);
    for (size_t i = 0; i < fields.size(); ++i) {
        auto it = root.find(fields[i].name);
        if (it == root.end()) {
            if (fields[i].kind == JsonFieldKind::OptStr || fields[i].kind == JsonFieldKind::OptU64)
                continue;
            return make_error("missing field `{}`{}", fields[i].name, at_end);
        }
        std::string err = check_value(*it, fields[i].kind);
        if (!err.empty()) return make_error("{}{}", err, at_end);
        out[i] = *it;
    }
    return out;
}

// One value that is not a string refuses the whole line, with no partial result. An empty line is
// a syntax error, while {} gives an empty map. Unlike in read_json_record, repeated keys are not
// refused, and parser messages keep their library tag.
Result<Metadata> parse_metadata_line(std::string_view line) {
    json v;
    try {
        v = json::parse(line.begin(), line.end());
    } catch (const json::exception& e) {
        return make_error("Invalid JSON: {}", e.what());
    }
    if (!v.is_object())
        return make_error("Invalid JSON: invalid type: {}, expected a map", json_value_description(v));
    Metadata m;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string())
            return make_error("Invalid JSON: invalid type: {}, expected a string",
                              json_value_description(it.value()));
        m.emplace(it.key(), it.value().get<std::string>());
    }
    return m;
}

}  // namespace vemrix

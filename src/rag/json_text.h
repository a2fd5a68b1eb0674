// JSON text of the index files: the exact writer layout (two-space indented
// records, compact metadata objects) and a strict record reader that names
// missing and duplicate fields.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "search/types.h"

namespace vemrix {

// Appends `s` in double quotes with JSON escaping: \" \\ \b \t \n \f \r, other
// controls as \u00xx, everything else (slash and non-ASCII included) unchanged.
void json_append_string(std::string& out, std::string_view s);

// {"k":"v",...} without spaces; "{}" for an empty map.
std::string json_compact_object(const Metadata& m);

// Builds one record: "{", members on their own lines indented by two spaces,
// "\n}" with no final line feed.
class JsonRecordWriter {
  public:
    JsonRecordWriter& u64(std::string_view key, uint64_t v);
    JsonRecordWriter& opt_u64(std::string_view key, const std::optional<uint64_t>& v);
    JsonRecordWriter& opt_str(std::string_view key, const std::optional<std::string>& v);
    std::string finish() const;

  private:
    void key(std::string_view k);
    std::string out_ = "{";
    bool first_ = true;
};

enum class JsonFieldKind { U64, U32, OptU64, OptStr };

struct JsonRecordField {
    const char* name;
    JsonFieldKind kind;
};

// Reads a record: an object with the given fields in any order (unknown keys
// skipped, duplicates refused, required ones present), or an array holding
// every field's value in order. Returns the values in field order; absent
// optional fields are null.
Result<std::vector<nlohmann::json>> read_json_record(std::string_view text,
                                                     std::string_view struct_name,
                                                     std::span<const JsonRecordField> fields);

// Parses one line of metadata.jsonl: an object whose values are all strings.
Result<Metadata> parse_metadata_line(std::string_view line);

}  // namespace vemrix

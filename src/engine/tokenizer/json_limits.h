// Limits checked on tokenizer.json text handed over as a string, before it
// is parsed, so that a hostile text is refused in one pass over its bytes.
// (The parse itself builds no tree of the vocabulary and merges and holds
// the rest to a budget: see json_reader.h.)
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/base/result.h"

namespace vemrix::tokenizer {

// Deepest nesting of arrays and objects accepted (tokenizer.json files nest
// a few levels; component sequences are further held to 32 levels).
inline constexpr size_t kMaxJsonDepth = 128;
// The parsed tree may take at most this many times the file's size (plus a
// fixed allowance). Real files come to 6-17 times (merge pairs of short
// tokens cost the most); hostile shapes such as nested empty arrays to 28.
inline constexpr size_t kMaxJsonTreeFactor = 24;
inline constexpr size_t kJsonTreeAllowance = size_t{16} << 20;

// Estimates the memory of the parsed tree from the counts of containers,
// members, elements and strings (without building it).
struct JsonShape {
    size_t max_depth = 0;
    size_t estimated_bytes = 0;
};
JsonShape measure_json_shape(std::string_view text);

// Refuses text nested deeper than kMaxJsonDepth ("nested too deeply") or
// whose tree would exceed kMaxJsonTreeFactor times its size plus the
// allowance. Malformed JSON passes: the parser reports it.
Status check_json_limits(std::string_view text);

}  // namespace vemrix::tokenizer

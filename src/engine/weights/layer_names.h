// Per-layer weight names: "{}" templates and bracketed row-range suffixes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemrix {

// The template with every "{}" replaced, left to right, by `index` in plain
// decimal; a template without "{}" comes back unchanged.
std::string layer_name(std::string_view tmpl, uint64_t index);

// A weight name ending in "[start:end]" selects rows start..end-1 of the 2-D
// weight named by the text before the first '['.
struct RowRange {
    std::string base;
    uint64_t start = 0;
    uint64_t end = 0;

    bool operator==(const RowRange&) const = default;
};

// Reads the row-range suffix of `name`. Start and end may carry white space
// around them and an optional leading '+'; both must fit 64 bits and start
// must be below end. Anything else is a plain name (nullopt).
std::optional<RowRange> parse_row_range_suffix(std::string_view name);

}  // namespace vemrix

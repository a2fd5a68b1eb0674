// Wording of JSON reading errors: how an unexpected value is described and
// where in the text a problem lies.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vemrix {

// "null", "boolean `true`", "integer `3`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string json_value_description(const nlohmann::json& v);

// " at line {} column {}" for the byte offset `at` of `text` (clamped to its end).
std::string json_position_suffix(std::string_view text, size_t at);

}  // namespace vemrix

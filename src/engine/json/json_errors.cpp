/*
 * Builds two text pieces for error messages: a typed description of a parsed JSON value, and a
 * line and column worked out from a byte offset.
 */
#include "engine/json/json_errors.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace vemrix {

using json = nlohmann::json;

std::string json_value_description(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case json::value_t::number_float: {
            const double d = v.get<double>();
            // Whole numbers keep one decimal, so 3.0 does not read like the integer 3; from 1e16
            // up the shortest form is used.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16)
                return fmt::format("floating point `{:.1f}`", d);
            return fmt::format("floating point `{}`", d);
        }
        case json::value_t::string:
            // The replace handler keeps dump from throwing on invalid UTF-8.
            return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string json_position_suffix(std::string_view text, size_t at) {
    if (at > text.size()) at = text.size();
    size_t line = 1, col = 0;
    for (size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return fmt::format(" at line {} column {}", line, col);
}

}  // namespace vemrix

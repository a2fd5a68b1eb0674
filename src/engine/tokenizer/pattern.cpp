/*
 * Holds a search pattern, literal or regex, and reads it from JSON. A null regex_ marks a literal
 * pattern, and find_matches branches on that alone. Copies of a regex pattern share one compiled
 * Regex.
 */
#include "engine/tokenizer/pattern.h"

#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

Pattern Pattern::literal(std::string s) {
    Pattern p;
    p.literal_ = std::move(s);
    return p;
}

// A compile error is passed back, so no Pattern comes out of a bad expression.
Result<Pattern> Pattern::regex(const std::string& re) {
    VEMRIX_TRY(auto r, Regex::compile(re));
    Pattern p;
    p.regex_ = std::move(r);
    return p;
}

void Pattern::find_matches(std::string_view s, std::vector<MatchPiece>& out) const {
    if (regex_ != nullptr) {
        regex_->find_matches(s, out);
    } else {
        find_string_matches(s, literal_, out);
    }
}

Result<Pattern> pattern_from_json(const Json& j, const std::string& path) {
    if (!j.is_object()) return field_error(path, "expected an object with \"String\" or \"Regex\"");
    // "String" wins if both keys are present.
    if (const Json* s = json_optional(j, "String")) {
        if (!s->is_string()) return field_error(path + ".String", "expected a string");
        return Pattern::literal(s->get<std::string>());
    }
    if (const Json* r = json_optional(j, "Regex")) {
        if (!r->is_string()) return field_error(path + ".Regex", "expected a string");
        auto p = Pattern::regex(r->get<std::string>());
        // Wrapped again so that the message names the JSON field.
        if (!p.ok()) return field_error(path + ".Regex", p.error().to_string());
        return p;
    }
    return field_error(path, "expected \"String\" or \"Regex\"");
}

Result<char32_t> json_char(const Json& obj, const char* key, const std::string& path,
                           std::optional<char32_t> fallback) {
    const Json* v = json_optional(obj, key);
    if (v == nullptr) {
        if (fallback) return *fallback;
        return field_error(path + "." + key, "missing");
    }
    if (!v->is_string()) return field_error(path + "." + key, "expected a one-character string");
    const std::string s = v->get<std::string>();
    size_t i = 0;
    if (s.empty()) return field_error(path + "." + key, "expected a one-character string");
    const char32_t c = utf8_next(s, i);
    // i now stands after one code point, not one byte: U+00E9 ends at 2 of 2 bytes and passes,
    // while "ab" stops at 1 of 2 and is refused.
    if (i != s.size()) return field_error(path + "." + key, "expected a one-character string");
    return c;
}

}  // namespace vemrix::tokenizer

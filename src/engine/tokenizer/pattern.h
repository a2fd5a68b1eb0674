// The "pattern" of Replace and Split steps: a literal string or a regex.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/json_fields.h"
#include "engine/tokenizer/normalized_string.h"
#include "engine/tokenizer/regex.h"

namespace vemrix::tokenizer {

class Pattern {
public:
    static Pattern literal(std::string s);
    static Result<Pattern> regex(const std::string& re);

    void find_matches(std::string_view s, std::vector<MatchPiece>& out) const;
    bool is_regex() const { return regex_ != nullptr; }
    const std::string& literal_text() const { return literal_; }

private:
    std::string literal_;
    std::shared_ptr<Regex> regex_;
};

// {"String": "..."} or {"Regex": "..."}.
Result<Pattern> pattern_from_json(const Json& j, const std::string& path);

}  // namespace vemrix::tokenizer

// Oniguruma regular expressions for pattern-based normalization and
// pre-tokenization (Ruby-style syntax, UTF-8).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/normalized_string.h"
#include "engine/tokenizer/word_patterns.h"

namespace vemrix::tokenizer {

class Regex {
public:
    // Compiles `pattern`; the error carries Oniguruma's message. The common
    // word-splitting patterns run on hand-written matchers unless
    // `allow_native` is false.
    static Result<std::shared_ptr<Regex>> compile(const std::string& pattern, bool allow_native = true);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // All matches, leftmost first, as alternating gaps and matches covering s.
    void find_matches(std::string_view s, std::vector<MatchPiece>& out) const;
    // Match ranges only.
    void find_all(std::string_view s, std::vector<Offsets>& out) const;
    const std::string& pattern() const { return pattern_; }

private:
    Regex() = default;
    void* re_ = nullptr;
    std::string pattern_;
    WordPattern native_ = WordPattern::None;
};

// Escapes a literal string for use inside a pattern.
std::string regex_escape(std::string_view s);

}  // namespace vemrix::tokenizer

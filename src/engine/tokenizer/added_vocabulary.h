// Added tokens: strings matched in the raw (or normalized) text before the
// model runs, each mapped to its own id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/json_fields.h"
#include "engine/tokenizer/normalizers.h"
#include "engine/tokenizer/pre_tokenizers.h"
#include "engine/tokenizer/vocab.h"

namespace vemrix::tokenizer {

struct AddedToken {
    uint32_t id = 0;
    std::string content;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = true;
    bool special = false;
};

// Leftmost-longest matching of a set of byte strings.
class TokenMatcher {
public:
    void add(std::string_view pattern, uint32_t value);
    bool empty() const { return nodes_.size() <= 1; }
    // Longest pattern starting at s[pos]; its length and value, or 0.
    size_t longest_at(std::string_view s, size_t pos, uint32_t& value) const;
    bool may_start(unsigned char b) const { return first_[b]; }

private:
    struct Node {
        std::vector<std::pair<unsigned char, uint32_t>> children;  // sorted by byte
        int64_t value = -1;
    };
    std::vector<Node> nodes_{Node{}};
    bool first_[256] = {};
};

class AddedVocabulary {
public:
    // `normalizer` is applied to the content of normalized tokens.
    static Result<AddedVocabulary> build(std::vector<AddedToken> tokens, const Normalizer* normalizer);

    // Splits out added tokens, normalizing the rest in between.
    PreTokenizedString extract_and_normalize(const Normalizer* normalizer, std::string_view text) const;

    std::optional<uint32_t> token_to_id(std::string_view s) const { return lookup(by_content_, s); }
    const AddedToken* by_id(uint32_t id) const {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : &tokens_[it->second];
    }
    const std::vector<AddedToken>& tokens() const { return tokens_; }

private:
    void split_with(const TokenMatcher& m, NormalizedString&& n, std::vector<Split>& out) const;

    std::vector<AddedToken> tokens_;
    StringIdMap by_content_;
    std::unordered_map<uint32_t, size_t> by_id_;
    TokenMatcher raw_;         // tokens matched in the raw text
    TokenMatcher normalized_;  // tokens matched after normalization
};

Result<std::vector<AddedToken>> added_tokens_from_json(const Json& j, const std::string& path);

}  // namespace vemrix::tokenizer

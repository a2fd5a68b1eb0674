#include "engine/tokenizer/decode_stream.h"

#include <string_view>

namespace vemrix::tokenizer {

namespace {

size_t count_code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Bytes taken by the first `chars` characters of `s` (all of it when shorter).
size_t utf8_prefix_bytes(std::string_view s, size_t chars) {
    size_t i = 0;
    while (i < s.size() && chars > 0) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

bool ends_with_replacement(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    return text.size() >= kReplacement.size() &&
           text.compare(text.size() - kReplacement.size(), kReplacement.size(), kReplacement) == 0;
}

}  // namespace

Result<std::optional<std::string>> DecodeStream::fresh_text(const Tokenizer& tokenizer) const {
    VEMRIX_TRY(std::string text, tokenizer.decode(ids_, skip_special_));
    if (text.size() <= prefix_.size()) return std::optional<std::string>{};
    if (text.compare(0, prefix_.size(), prefix_) == 0)
        return std::optional<std::string>(text.substr(prefix_.size()));
    // A decoder may rewrite earlier text once more ids arrive. What was
    // returned cannot be taken back, so skip as many characters as it held.
    const size_t skip = utf8_prefix_bytes(text, count_code_points(prefix_));
    if (skip >= text.size()) return std::optional<std::string>{};
    return std::optional<std::string>(text.substr(skip));
}

Result<std::optional<std::string>> DecodeStream::step(const Tokenizer& tokenizer, uint32_t id) {
    ids_.push_back(id);
    VEMRIX_TRY(std::optional<std::string> fresh, fresh_text(tokenizer));
    if (!fresh || ends_with_replacement(*fresh)) return std::optional<std::string>{};
    // Keep only the ids after the previous window start as context.
    const size_t new_prefix_index = ids_.size() - prefix_index_;
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<long>(prefix_index_));
    VEMRIX_TRY(prefix_, tokenizer.decode(ids_, skip_special_));
    prefix_index_ = new_prefix_index;
    return fresh;
}

Result<std::optional<std::string>> DecodeStream::finish(const Tokenizer& tokenizer) {
    std::optional<std::string> rest;
    if (ids_.size() > prefix_index_) {
        VEMRIX_TRY(rest, fresh_text(tokenizer));
    }
    ids_.clear();
    prefix_.clear();
    prefix_index_ = 0;
    if (rest && rest->empty()) rest.reset();
    return rest;
}

}  // namespace vemrix::tokenizer

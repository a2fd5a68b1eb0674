#include "engine/tokenizer/decode_stream.h"

namespace vemrix::tokenizer {

Result<std::optional<std::string>> DecodeStream::step(const Tokenizer& tokenizer, uint32_t id) {
    ids_.push_back(id);
    VEMRIX_TRY(std::string text, tokenizer.decode(ids_, skip_special_));
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const bool incomplete = text.size() >= kReplacement.size() &&
                            text.compare(text.size() - kReplacement.size(), kReplacement.size(), kReplacement) == 0;
    if (text.size() <= prefix_.size() || incomplete) return std::optional<std::string>{};
    if (text.compare(0, prefix_.size(), prefix_) != 0)
        return make_error("decode stream: the decoded text no longer starts with the text already returned");
    std::string fresh = text.substr(prefix_.size());
    // Keep only the ids after the previous window start as context.
    const size_t new_prefix_index = ids_.size() - prefix_index_;
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<long>(prefix_index_));
    VEMRIX_TRY(prefix_, tokenizer.decode(ids_, skip_special_));
    prefix_index_ = new_prefix_index;
    return std::optional<std::string>(std::move(fresh));
}

}  // namespace vemrix::tokenizer

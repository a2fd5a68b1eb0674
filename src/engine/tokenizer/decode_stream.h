// Incremental detokenization for generation: feed ids one at a time and get
// back only the text that became final, then finish() for whatever is still
// held when the ids end. Text ending in an incomplete UTF-8 sequence (decoded
// as U+FFFD) is held back until the sequence completes, and a short window of
// earlier ids gives decoders their context (leading-space rules), so the
// pieces concatenate to the full decode.
//
// One decoder behaviour cannot be followed: a byte-fallback decoder turns a
// whole run of byte tokens into U+FFFD once the run ends as invalid UTF-8,
// characters of it already returned included. Only ids that spell invalid
// UTF-8 meet this; the pieces then keep those characters as first returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/tokenizer.h"

namespace vemrix::tokenizer {

class DecodeStream {
public:
    explicit DecodeStream(bool skip_special_tokens) : skip_special_(skip_special_tokens) {}

    // The new final text after `id`, or nullopt while nothing is final yet.
    Result<std::optional<std::string>> step(const Tokenizer& tokenizer, uint32_t id);

    // The text still held back (a trailing U+FFFD included, as the full decode
    // shows it), or nullopt when nothing is held. Ends the stream: the next
    // step starts afresh.
    Result<std::optional<std::string>> finish(const Tokenizer& tokenizer);

private:
    // The text of the window beyond what was already returned, or nullopt when
    // the decoder took text back and nothing new follows it.
    Result<std::optional<std::string>> fresh_text(const Tokenizer& tokenizer) const;

    bool skip_special_;
    std::vector<uint32_t> ids_;
    std::string prefix_;
    size_t prefix_index_ = 0;
};

}  // namespace vemrix::tokenizer

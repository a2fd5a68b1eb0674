// Incremental detokenization for generation: feed ids one at a time and get
// back only the text that became final. Text ending in an incomplete UTF-8
// sequence (decoded as U+FFFD) is held back until the sequence completes, and
// a short window of earlier ids gives decoders their context (leading-space
// rules), so the pieces concatenate to the full decode.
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

private:
    bool skip_special_;
    std::vector<uint32_t> ids_;
    std::string prefix_;
    size_t prefix_index_ = 0;
};

}  // namespace vemrix::tokenizer

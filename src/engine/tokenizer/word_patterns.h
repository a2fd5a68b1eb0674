// Hand-written matchers for the word-splitting patterns of GPT-2 and of the
// Qwen2 / Llama-3 family. They give exactly the matches Oniguruma gives for
// these patterns (checked against it in the tests), several times faster.
#pragma once

#include <string_view>
#include <vector>

#include "engine/tokenizer/normalized_string.h"

namespace vemrix::tokenizer {

enum class WordPattern { None, Gpt2, Qwen2, Llama3 };

// The pattern a regex source text stands for, or None.
WordPattern recognize_word_pattern(std::string_view pattern);

// Appends the match ranges of `p` in s (leftmost, non-overlapping).
void find_word_pattern(WordPattern p, std::string_view s, std::vector<Offsets>& out);

}  // namespace vemrix::tokenizer

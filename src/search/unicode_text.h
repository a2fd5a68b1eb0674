// Unicode helpers shared by the keyword tokenizer and the document splitter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/text/utf8.h"

namespace vemrix {

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD.
std::u32string utf8_to_u32(std::string_view s);
// Encodes code points as UTF-8.
std::string u32_to_utf8(std::u32string_view s);

// Length in bytes of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t utf8_seq_len(std::string_view s, size_t i);
// Number of code points of valid UTF-8 text (stray bytes count one each).
size_t utf8_count_chars(std::string_view s);

// The Unicode Alphabetic property (Unicode 15.0, the version of the case
// mapping used with it).
bool is_unicode_alphabetic(char32_t c);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Trims White_Space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

}  // namespace vemrix

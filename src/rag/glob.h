// Byte-wise glob matching for source patterns: ? * ** [set] {a,b} \escapes and
// leading "!" negation. Malformed patterns never fail; they match or not; a
// pattern that opens an eleventh brace level at once matches nothing. A match
// costs at most pattern length x text length steps and memory linear in the
// pattern.
#pragma once

#include <string_view>

namespace vemrix {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vemrix

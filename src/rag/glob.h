// Byte-wise glob matching for source patterns: ? * ** [set] {a,b} \escapes and
// leading "!" negation. Malformed patterns never fail; they match or not.
#pragma once

#include <string_view>

namespace vemrix {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vemrix

// Edit distance between two texts, counted in characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemrix {

// Insertions, deletions and substitutions of Unicode scalar values each cost
// 1 (no transpositions); comparison is exact and case-sensitive. The texts are
// UTF-8; a byte that does not start a valid sequence counts as one character
// of its own, equal only to the same invalid byte. Memory grows with the
// length of `b` alone.
size_t levenshtein_distance(std::string_view a, std::string_view b);

}  // namespace vemrix

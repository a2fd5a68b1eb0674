/*
 * Decodes both texts to code points, then fills the edit distance table row by row, keeping just
 * two rows. Row i + 1 holds the distances from the first i + 1 characters of `a` to each prefix of
 * `b`.
 */
#include "engine/text/levenshtein.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vemrix {
namespace {

// Code points of UTF-8 text; an invalid byte maps to a value above the
// Unicode range so it matches only itself.
std::vector<int32_t> decode_code_points(std::string_view s) {
    std::vector<int32_t> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        int32_t cp = 0;
        const utf8proc_ssize_t n =
            utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size() - i, 4)), &cp);
        if (n <= 0) {
            // The highest code point is 0x10FFFF, so byte 0xFF becomes 0x1100FF and can't equal a
            // real character.
            out.push_back(0x110000 + p[i]);
            ++i;
        } else {
            out.push_back(cp);
            i += static_cast<size_t>(n);
        }
    }
    return out;
}

}  // namespace

size_t levenshtein_distance(std::string_view a, std::string_view b) {
    const std::vector<int32_t> ca = decode_code_points(a), cb = decode_code_points(b);
    if (ca.empty()) return cb.size();
    if (cb.empty()) return ca.size();
    const size_t n = cb.size();
    std::vector<size_t> prev(n + 1), cur(n + 1);
    for (size_t j = 0; j <= n; ++j) prev[j] = j;
    for (size_t i = 0; i < ca.size(); ++i) {
        cur[0] = i + 1;
        for (size_t j = 0; j < n; ++j) {
            const size_t sub = prev[j] + (ca[i] == cb[j] ? 0 : 1);
            // The three costs are a deletion, an insertion and a substitution. For "ab" against
            // "b" the last column runs 1, 1, 1, so the distance is 1.
            cur[j + 1] = std::min({prev[j + 1] + 1, cur[j] + 1, sub});
        }
        // The finished row becomes `prev`, which is why the result is read from there.
        std::swap(prev, cur);
    }
    return prev[n];
}

}  // namespace vemrix

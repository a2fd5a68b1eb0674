/*
 * Converts between UTF-8 and code points, measures UTF-8 sequences, classifies characters and
 * trims white space. The byte-level functions share one rule: malformed input is consumed a byte
 * at a time, so scans move forward and stop at the end of the text. Trimming builds on the
 * sequence length and the white-space test, and returns a view into the caller's text, which must
 * outlive it.
 */
#include "search/unicode_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

namespace vemrix {

std::u32string utf8_to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n =
            utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // utf8proc_iterate returns a negative code for a malformed sequence. Stepping over one
        // byte lets decoding resume at the next lead byte.
        if (n <= 0) {
            out.push_back(U'\uFFFD');
            ++i;
        } else {
            out.push_back(static_cast<char32_t>(cp));
            i += static_cast<size_t>(n);
        }
    }
    return out;
}

std::string u32_to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

size_t utf8_seq_len(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if ((c & 0xE0) == 0xC0)
        n = 2;
    else if ((c & 0xF0) == 0xE0)
        n = 3;
    else if ((c & 0xF8) == 0xF0)
        n = 4;
    // A sequence cut off by the end of the text counts as stray bytes: a final E2 82 is two
    // characters of one byte each.
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

size_t utf8_count_chars(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += utf8_seq_len(s, i)) ++n;
    return n;
}

namespace {

struct CodePointRange {
    char32_t first, last;
};

constexpr CodePointRange kAlphabetic[] = {
#include "search/alphabetic_table.inc"
};

}  // namespace

bool is_unicode_alphabetic(char32_t c) {
    // Setting bit 0x20 folds ASCII capitals onto small letters, so one range test covers both.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    // The last range that starts at or before c.
    const auto* it =
        std::upper_bound(std::begin(kAlphabetic), std::end(kAlphabetic), c,
                         [](char32_t v, const CodePointRange& r) { return v < r.first; });
    // The search needs the table sorted by first. A result at the beginning means c lies before
    // every range, so there is no previous one to look at.
    return it != std::begin(kAlphabetic) && c <= std::prev(it)->last;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Decodes the code point that ends just before byte `end` (a stray byte is itself).
size_t prev_start(std::string_view s, size_t end) {
    size_t i = end - 1;
    size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    // The lead byte counts only if its sequence ends exactly at end. For "A" followed by a stray
    // 0x80, the walk reaches "A", whose length 1 is not 2, so the stray byte stands alone.
    if (utf8_seq_len(s, i) == end - i) return i;
    return end - 1;
}

char32_t unicode_decode_at(std::string_view s, size_t i, size_t n) {
    utf8proc_int32_t cp = 0;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                     static_cast<utf8proc_ssize_t>(n), &cp);
    // A failed decode leaves cp at -1. U+FFFD is not white space, so trimming stops at a malformed
    // byte and keeps it.
    return cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t n = utf8_seq_len(s, b);
        if (!is_unicode_space(unicode_decode_at(s, b, n))) break;
        b += n;
    }
    while (e > b) {
        size_t st = prev_start(s, e);
        if (!is_unicode_space(unicode_decode_at(s, st, e - st))) break;
        e = st;
    }
    return s.substr(b, e - b);
}

}  // namespace vemrix

// Unicode helpers for the tokenizer: UTF-8 coding and character classes.
//
// Strings handed around inside the tokenizer are valid UTF-8 (input text is
// validated once at the entry point), so the decoders here do not re-check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/text/utf8.h"

namespace vemrix::tokenizer {

// Length in bytes of the UTF-8 sequence starting with byte b (1 for a stray
// continuation byte, so loops always advance).
inline size_t utf8_len(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b >> 5) == 0x6) return 2;
    if ((b >> 4) == 0xE) return 3;
    if ((b >> 3) == 0x1E) return 4;
    return 1;
}

// Decodes the code point at s[i] of a valid UTF-8 string and advances i.
inline char32_t utf8_next(std::string_view s, size_t& i) {
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_len(b0);
    if (n == 1 || i + n > s.size()) {
        ++i;
        return b0;
    }
    char32_t c;
    if (n == 2) {
        c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    } else if (n == 3) {
        c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
            (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    } else {
        c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
            ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
            (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    }
    i += n;
    return c;
}

inline size_t utf8_encoded_len(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

inline void utf8_append(std::string& out, char32_t c) { append_utf8(out, c); }

inline std::string utf8_encode(char32_t c) {
    std::string s;
    utf8_append(s, c);
    return s;
}

// Number of code points of a valid UTF-8 string.
size_t utf8_count(std::string_view s);

// Byte offset of the first invalid UTF-8 sequence, or npos when s is valid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t utf8_invalid_at(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Character classes (Unicode general categories and properties).
bool is_whitespace(char32_t c);    // White_Space property
bool is_alphabetic(char32_t c);    // letters and letter numbers
bool is_numeric(char32_t c);       // Nd, Nl, No
bool is_alphanumeric(char32_t c);  // alphabetic or numeric
bool is_punctuation(char32_t c);   // P*
bool is_other(char32_t c);         // Cc, Cf, Cs, Co
bool is_mark_nonspacing(char32_t c);  // Mn
bool is_combining_mark(char32_t c);   // Mn, Mc, Me
bool is_control_cc(char32_t c);    // Cc
int combining_class(char32_t c);

// Full lowercase mapping of one character (at most 3 characters).
size_t to_lower_full(char32_t c, char32_t out[3]);

// Canonical (or compatibility) decomposition of one character, fully
// recursive, without reordering; returns the number of characters written
// (at most `cap`), or 0 when `cap` is too small.
size_t decompose_char(char32_t c, bool compat, char32_t* out, size_t cap);

// The primary composite of a + b, or 0 when they do not compose.
char32_t compose_pair(char32_t a, char32_t b);

// True when a grapheme cluster boundary lies between a and b; `state` is
// carried along a string (start it at 0).
bool grapheme_break(char32_t a, char32_t b, int32_t* state);

}  // namespace vemrix::tokenizer

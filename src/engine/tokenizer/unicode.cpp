/*
 * Validates, counts and repairs UTF-8 and classifies or maps single code points, with utf8proc's
 * tables behind most answers outside short ranges settled by direct comparison. Validation and
 * repair both step through a string with one strict sequence parser, whose signed result tells
 * them how far to move. The category predicates share a lookup that also accepts values above
 * U+10FFFF. No state is kept between calls: grapheme breaking carries its own in the caller's
 * variable.
 */
#include "engine/tokenizer/unicode.h"

#include <utf8proc.h>

namespace vemrix::tokenizer {

size_t utf8_count(std::string_view s) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a sequence, so counting the others counts code points:
    // C3 A9 adds 1.
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

namespace {

// Length of the valid sequence at s[i], or the length of the maximal
// invalid prefix (as a negative number) when it is not valid.
long valid_seq(std::string_view s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) return 1;
    size_t n;
    // lo and hi bound the second byte only; later ones may be 80..BF. The narrowed ranges reject
    // overlong forms (E0 below A0, F0 below 90), surrogates (ED above 9F) and values above
    // U+10FFFF (F4 above 8F).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (size_t k = 1; k < n; ++k) {
        // The k bytes before the failure form the invalid prefix. E2 82 41 gives -2, so utf8_lossy
        // writes one U+FFFD and then reads 41 afresh.
        if (i + k >= s.size()) return -static_cast<long>(k);
        const unsigned char b = at(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return -static_cast<long>(k);
    }
    return static_cast<long>(n);
}

}  // namespace

size_t utf8_invalid_at(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const long n = valid_seq(s, i);
        if (n < 0) return i;
        i += static_cast<size_t>(n);
    }
    return std::string_view::npos;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // An estimate, not a limit: one invalid byte turns into three bytes of U+FFFD.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const long n = valid_seq(s, i);
        if (n > 0) {
            out.append(s.substr(i, static_cast<size_t>(n)));
            i += static_cast<size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<size_t>(-n);
        }
    }
    return out;
}

static utf8proc_category_t category(char32_t c) {
    // Counted as unassigned, so every predicate built on this lookup answers false.
    if (c > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
    return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool is_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphabetic(char32_t c) {
    // Setting bit 0x20 folds upper case onto lower; '@' becomes 0x60 and '[' becomes 0x7B, both
    // just outside 'a'..'z'.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    // Letter numbers (Nl) count here and in is_numeric, so a Roman numeral such as U+2167 is both
    // alphabetic and numeric.
    switch (category(c)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
            return true;
        default:
            return false;
    }
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto k = category(c);
    return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_punctuation(char32_t c) {
    // Symbols are separate categories, so '$' and '+' are not punctuation here.
    switch (category(c)) {
        case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
            return true;
        default:
            return false;
    }
}

bool is_other(char32_t c) {
    // Unassigned code points (Cn) do not count: the reference tables never
    // list them, so e.g. U+FFFF survives text cleaning.
    switch (category(c)) {
        case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
            return true;
        default:
            return false;
    }
}

bool is_mark_nonspacing(char32_t c) {
    if (c < 0x300) return false;
    return category(c) == UTF8PROC_CATEGORY_MN;
}

bool is_combining_mark(char32_t c) {
    if (c < 0x300) return false;
    const auto k = category(c);
    return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

bool is_control_cc(char32_t c) { return category(c) == UTF8PROC_CATEGORY_CC; }

int combining_class(char32_t c) {
    if (c < 0x300 || c > 0x10FFFF) return 0;
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

size_t to_lower_full(char32_t c, char32_t out[3]) {
    if (c < 0x80) {
        out[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        return 1;
    }
    if (c == 0x130) {  // the only unconditional multi-character lowercase mapping
        out[0] = 'i';
        out[1] = 0x307;
        return 2;
    }
    if (c > 0x10FFFF) {
        out[0] = c;
        return 1;
    }
    // This maps one character to one and sees no context, so a capital sigma becomes U+03C3 even
    // at the end of a word.
    out[0] = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    return 1;
}

size_t decompose_char(char32_t c, bool compat, char32_t* out, size_t cap) {
    // Nothing below U+00A0 decomposes; U+00A0 itself has a compatibility mapping to a space.
    if (c < 0xA0) {
        if (cap < 1) return 0;
        out[0] = c;
        return 1;
    }
    utf8proc_int32_t buf[32];
    int boundclass = 0;
    const int options = UTF8PROC_DECOMPOSE | (compat ? UTF8PROC_COMPAT : 0);
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 32,
                                                       static_cast<utf8proc_option_t>(options), &boundclass);
    // The sign is tested first because a negative count would wrap in the cast. An error from
    // utf8proc passes the character through unchanged, while a result longer than cap writes
    // nothing: U+1E69 needs three places, so a cap of 2 returns 0.
    if (n < 0 || static_cast<size_t>(n) > cap || n > 32) {
        if (n < 0 && cap >= 1) {
            out[0] = c;
            return 1;
        }
        return 0;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) out[i] = static_cast<char32_t>(buf[i]);
    return static_cast<size_t>(n);
}

char32_t compose_pair(char32_t a, char32_t b) {
    if (b < 0x300 && !(b >= 0x1161 && b <= 0x11C2)) {
        // Only combining marks, Hangul vowels/trailing consonants and a few
        // other non-ASCII characters compose as the second element.
        if (b < 0x80) return 0;
    }
    // The library composes in place and returns the new length, so 1 means the pair merged: 'e'
    // and U+0301 leave U+00E9 in buf[0].
    utf8proc_int32_t buf[2] = {static_cast<utf8proc_int32_t>(a), static_cast<utf8proc_int32_t>(b)};
    const utf8proc_ssize_t n =
        utf8proc_normalize_utf32(buf, 2, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE));
    if (n == 1) return static_cast<char32_t>(buf[0]);
    return 0;
}

bool grapheme_break(char32_t a, char32_t b, int32_t* state) {
    return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(a),
                                            static_cast<utf8proc_int32_t>(b), state);
}

}  // namespace vemrix::tokenizer

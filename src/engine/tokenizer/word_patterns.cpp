/*
 * Splits text into the matches of three fixed regular expressions without a regex engine. A
 * pattern is recognized only by exact equality with a constant here; find_word_pattern() then
 * decodes the text into code points, classes and byte offsets, and asks a matcher where the match
 * at each position ends. The matchers give the result of trying the alternatives in the pattern's
 * order, where the first that fits wins, not the longest. Matches are appended end to end, so they
 * cover the text without gaps.
 */
#include "engine/tokenizer/word_patterns.h"

#include <utf8proc.h>

#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

namespace {

// The matchers below are written by hand for these exact texts, so a constant and its matcher must
// change together.
constexpr std::string_view kGpt2 = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kQwen2 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kLlama3 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

enum Class : unsigned char { kLetter, kNumber, kSpace, kOther };

Class classify(char32_t c) {
    if (c < 0x80) {
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return kLetter;
        if (c >= '0' && c <= '9') return kNumber;
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return kSpace;
        return kOther;
    }
    if (is_whitespace(c)) return kSpace;
    // Letter numbers (Nl) are numbers here, unlike in is_alphabetic, because \p{L} leaves them out
    // and \p{N} has them.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
            return kLetter;
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return kNumber;
        // Combining marks land here too, so 'e' followed by U+0301 is a letter run and then an
        // other run.
        default:
            return kOther;
    }
}

// The text decoded once into code points with their classes and offsets.
struct Decoded {
    std::vector<char32_t> cp;
    std::vector<Class> cls;
    std::vector<uint32_t> at;  // byte offset of each code point; at[n] = size
};

void decode(std::string_view s, Decoded& d) {
    d.cp.clear();
    d.cls.clear();
    d.at.clear();
    size_t i = 0;
    while (i < s.size()) {
        d.at.push_back(static_cast<uint32_t>(i));
        const char32_t c = utf8_next(s, i);
        d.cp.push_back(c);
        d.cls.push_back(classify(c));
    }
    d.at.push_back(static_cast<uint32_t>(s.size()));
}

bool fold_eq(char32_t c, char lower) {
    if (c == static_cast<char32_t>(lower) || c == static_cast<char32_t>(lower - 32)) return true;
    return lower == 's' && c == 0x17F;  // LATIN SMALL LETTER LONG S folds to 's'
}

// Length (in code points) of a contraction at k, or 0.
size_t contraction(const Decoded& d, size_t k, bool ignore_case) {
    const size_t n = d.cp.size();
    if (d.cp[k] != '\'' || k + 1 >= n) return 0;
    auto eq = [&](size_t idx, char lower) {
        if (idx >= n) return false;
        return ignore_case ? fold_eq(d.cp[idx], lower) : d.cp[idx] == static_cast<char32_t>(lower);
    };
    // The first letters all differ, so the order of the tests does not matter. What follows is not
    // looked at: "'street" gives "'s" and leaves "treet".
    if (eq(k + 1, 's') || eq(k + 1, 't') || eq(k + 1, 'm') || eq(k + 1, 'd')) return 2;
    if ((eq(k + 1, 'r') && eq(k + 2, 'e')) || (eq(k + 1, 'v') && eq(k + 2, 'e')) || (eq(k + 1, 'l') && eq(k + 2, 'l')))
        return 3;
    return 0;
}

size_t run_of(const Decoded& d, size_t k, Class c) {
    size_t e = k;
    while (e < d.cls.size() && d.cls[e] == c) ++e;
    return e;
}

// Whitespace alternatives shared by both families: "\s+(?!\S)|\s+".
size_t trailing_space_rule(const Decoded& d, size_t k) {
    // Needs whitespace at k. A run that reaches the end is taken whole; otherwise its last
    // character is left for the next match. In "a   b" the run from 1 ends at 4, so 3 is returned
    // and " b" follows. A lone space before text is taken by the second alternative.
    const size_t e = run_of(d, k, kSpace);
    if (e == d.cls.size()) return e;
    if (e - 1 > k) return e - 1;
    return e;
}

size_t gpt2_at(const Decoded& d, size_t k) {
    const size_t n = d.cp.size();
    if (size_t c = contraction(d, k, false)) return k + c;
    // Only U+0020 may lead a run; a tab before a word is matched separately.
    const bool space = d.cp[k] == ' ' && k + 1 < n;
    for (Class want : {kLetter, kNumber, kOther}) {
        if (space && d.cls[k + 1] == want) return run_of(d, k + 1, want);
        if (d.cls[k] == want) return run_of(d, k, want);
    }
    return trailing_space_rule(d, k);
}

bool is_cr_lf(char32_t c) { return c == '\r' || c == '\n'; }

// max_digits is the one difference between the two patterns served: "12345" gives five matches
// with 1, and "123" and "45" with 3. A word may also take one leading character that is not a
// letter, number, CR or LF, so "(abc" is one match.
size_t qwen_at(const Decoded& d, size_t k, size_t max_digits) {
    const size_t n = d.cp.size();
    if (size_t c = contraction(d, k, true)) return k + c;
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (d.cls[k] != kLetter && d.cls[k] != kNumber && !is_cr_lf(d.cp[k]) && k + 1 < n && d.cls[k + 1] == kLetter)
        return run_of(d, k + 1, kLetter);
    if (d.cls[k] == kLetter) return run_of(d, k, kLetter);
    // \p{N} or \p{N}{1,3}
    if (d.cls[k] == kNumber) {
        size_t e = k + 1;
        while (e < n && e - k < max_digits && d.cls[e] == kNumber) ++e;
        return e;
    }
    //  ?[^\s\p{L}\p{N}]+[\r\n]*
    size_t o = k;
    // If no other character follows, o stays on the space and the whitespace rules below decide. "
    // ;" with two line feeds after it is one match of four characters.
    if (d.cp[k] == ' ' && k + 1 < n && d.cls[k + 1] == kOther) o = k + 1;
    if (d.cls[o] == kOther) {
        size_t e = run_of(d, o, kOther);
        while (e < n && is_cr_lf(d.cp[e])) ++e;
        return e;
    }
    // \s*[\r\n]+ : up to the last line break of the whitespace run.
    const size_t e = run_of(d, k, kSpace);
    // Scanning from the end finds the last break: for a space, a line feed, two spaces and "x" it
    // returns 2, and the spaces left over are matched next.
    for (size_t p = e; p > k; --p)
        if (is_cr_lf(d.cp[p - 1])) return p;
    return trailing_space_rule(d, k);
}

}  // namespace

WordPattern recognize_word_pattern(std::string_view pattern) {
    if (pattern == kGpt2) return WordPattern::Gpt2;
    if (pattern == kQwen2) return WordPattern::Qwen2;
    if (pattern == kLlama3) return WordPattern::Llama3;
    return WordPattern::None;
}

void find_word_pattern(WordPattern p, std::string_view s, std::vector<Offsets>& out) {
    // Reused by later calls on the same thread; decode() clears it first.
    thread_local Decoded d;
    decode(s, d);
    const size_t n = d.cp.size();
    size_t k = 0;
    while (k < n) {
        size_t e;
        switch (p) {
            case WordPattern::Gpt2: e = gpt2_at(d, k); break;
            case WordPattern::Qwen2: e = qwen_at(d, k, 1); break;
            case WordPattern::Llama3: e = qwen_at(d, k, 3); break;
            default: return;
        }
        if (e <= k) e = k + 1;  // every character belongs to some match
        // Indexes become byte offsets here; when e is n, the extra last entry of at supplies the
        // text's size.
        out.emplace_back(d.at[k], d.at[e]);
        k = e;
    }
}

}  // namespace vemrix::tokenizer

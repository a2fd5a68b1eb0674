/*
 * Compiles patterns with Oniguruma and finds their matches in UTF-8 text as byte ranges.
 * Compilation also checks for a known word pattern; when there is one, searches go to the
 * hand-written matcher instead of the compiled program. find_matches builds on find_all, filling
 * the space between matches with gap pieces. The Oniguruma match region and the scratch list are
 * kept per thread, so concurrent searches on one Regex do not share them.
 */
#include "engine/tokenizer/regex.h"

#include <oniguruma.h>

#include <mutex>

namespace vemrix::tokenizer {

namespace {

void init_onig() {
    // Threads that arrive during the first call wait in call_once, so none compiles a pattern
    // before the library is set up.
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding enc = ONIG_ENCODING_UTF8;
        onig_initialize(&enc, 1);
    });
}

struct RegionDeleter {
    // The second argument frees the region struct itself along with its arrays.
    void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

OnigRegion* thread_region() {
    thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
    return region.get();
}

}  // namespace

Result<std::shared_ptr<Regex>> Regex::compile(const std::string& pattern, bool allow_native) {
    init_onig();
    OnigErrorInfo einfo;
    regex_t* re = nullptr;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int r = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                           ONIG_SYNTAX_DEFAULT, &einfo);
    if (r != ONIG_NORMAL) {
        OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(msg, r, &einfo);
        return make_error("invalid regular expression {:?}: {}", pattern, reinterpret_cast<const char*>(msg));
    }
    std::shared_ptr<Regex> out(new Regex());
    out->re_ = re;
    out->pattern_ = pattern;
    // Oniguruma has already accepted the pattern here, so a malformed one is refused even if the
    // matcher would be native.
    if (allow_native) out->native_ = recognize_word_pattern(pattern);
    return out;
}

Regex::~Regex() {
    if (re_ != nullptr) onig_free(static_cast<regex_t*>(re_));
}

void Regex::find_all(std::string_view s, std::vector<Offsets>& out) const {
    out.clear();
    if (native_ != WordPattern::None) {
        find_word_pattern(native_, s, out);
        return;
    }
    auto* re = static_cast<regex_t*>(re_);
    OnigRegion* region = thread_region();
    const auto* str = reinterpret_cast<const OnigUChar*>(s.data());
    const OnigUChar* end = str + s.size();
    size_t last_end = 0;
    bool have_last = false;
    size_t last_match_end = 0;
    while (last_end <= s.size()) {
        onig_region_clear(region);
        // The subject still starts at str, so lookbehind and anchors see the text before last_end;
        // searching a substring would make each resumption look like the start of the text.
        const int r = onig_search(re, str, end, str + last_end, end, region, ONIG_OPTION_NONE);
        if (r < 0) break;
        const size_t ms = static_cast<size_t>(region->beg[0]);
        const size_t me = static_cast<size_t>(region->end[0]);
        if (ms == me && have_last && last_match_end == me) {
            // No empty match right after the previous match: step one character.
            if (last_end >= s.size()) break;
            // The lead byte gives the character's length, which keeps the next search on a
            // character boundary. With `x*` on "xa": (0,1) is stored, the empty match at 1 is
            // rejected, the step goes to 2 and (2,2) is stored.
            size_t step = 1;
            const unsigned char b = static_cast<unsigned char>(s[last_end]);
            if (b >= 0xF0) step = 4;
            else if (b >= 0xE0) step = 3;
            else if (b >= 0xC0) step = 2;
            last_end += step;
            continue;
        }
        out.emplace_back(ms, me);
        have_last = true;
        last_match_end = me;
        last_end = me;
        if (ms == me) {
            // An empty match: the next search starts after the next character.
            if (last_end >= s.size()) break;
        }
    }
}

void Regex::find_matches(std::string_view s, std::vector<MatchPiece>& out) const {
    out.clear();
    if (s.empty()) {
        out.push_back({{0, 0}, false});
        return;
    }
    thread_local std::vector<Offsets> found;
    find_all(s, found);
    size_t prev = 0;
    for (const auto& [a, b] : found) {
        // Adjacent matches leave no empty gap between them. A single space as pattern on "ab cd"
        // gives gap (0,2), match (2,3), gap (3,5).
        if (prev != a) out.push_back({{prev, a}, false});
        out.push_back({{a, b}, true});
        prev = b;
    }
    if (prev != s.size()) out.push_back({{prev, s.size()}, false});
}

std::string regex_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
            case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
            case '-': case '~': case ' ':
                out.push_back('\\');
                out.push_back(c);
                break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace vemrix::tokenizer

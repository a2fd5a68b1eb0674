#include "rag/glob.h"

#include <string>

namespace vemrix {
namespace {

constexpr int kMaxBraceDepth = 10;
// Matching work is bounded so that a hostile pattern cannot take unbounded time.
constexpr long kStepBudget = 2'000'000;

struct Matcher {
    std::string_view text;
    long steps = 0;

    // Finds the '}' closing the '{' at `open`, honouring escapes, nested braces
    // and brackets; npos when unclosed.
    static size_t close_brace(std::string_view p, size_t open) {
        int depth = 0;
        for (size_t i = open; i < p.size(); ++i) {
            char c = p[i];
            if (c == '\\') {
                ++i;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}') {
                if (--depth == 0) return i;
            }
        }
        return std::string_view::npos;
    }

    // Matches one bracket expression starting at p[i] == '['. Returns the index
    // after ']' and sets `ok` when byte `c` is in the set; npos when unclosed.
    static size_t bracket(std::string_view p, size_t i, unsigned char c, bool& ok) {
        size_t j = i + 1;
        bool neg = false;
        if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
            neg = true;
            ++j;
        }
        bool in = false;
        bool first = true;
        while (j < p.size() && (first || p[j] != ']')) {
            first = false;
            unsigned char lo = static_cast<unsigned char>(p[j]);
            if (lo == '\\' && j + 1 < p.size()) lo = static_cast<unsigned char>(p[++j]);
            unsigned char hi = lo;
            if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                hi = static_cast<unsigned char>(p[j + 2]);
                if (hi == '\\' && j + 3 < p.size()) {
                    hi = static_cast<unsigned char>(p[j + 3]);
                    ++j;
                }
                j += 2;
            }
            if (c >= lo && c <= hi) in = true;
            ++j;
        }
        if (j >= p.size()) return std::string_view::npos;
        ok = (in != neg) && c != '/';
        return j + 1;
    }

    bool match(std::string p, size_t pi, size_t ti, int brace_depth) {
        while (true) {
            if (++steps > kStepBudget) return false;
            if (pi == p.size()) return ti == text.size();
            const char c = p[pi];
            if (c == '*') {
                const bool dbl = pi + 1 < p.size() && p[pi + 1] == '*';
                if (dbl) {
                    size_t rest = pi + 2;
                    // "**/" may also match nothing at all.
                    if (rest < p.size() && p[rest] == '/' && match(p, rest + 1, ti, brace_depth))
                        return true;
                    for (size_t t = ti; t <= text.size(); ++t)
                        if (match(p, rest, t, brace_depth)) return true;
                    return false;
                }
                for (size_t t = ti; t <= text.size(); ++t) {
                    if (match(p, pi + 1, t, brace_depth)) return true;
                    if (t < text.size() && text[t] == '/') break;
                }
                return false;
            }
            if (c == '{') {
                if (brace_depth + 1 > kMaxBraceDepth) return false;
                const size_t close = close_brace(p, pi);
                if (close == std::string_view::npos) {
                    // An unclosed brace is taken literally.
                    if (ti < text.size() && text[ti] == '{') {
                        ++pi;
                        ++ti;
                        continue;
                    }
                    return false;
                }
                const std::string rest = p.substr(close + 1);
                // Split the inside at top-level commas.
                size_t start = pi + 1;
                int depth = 0;
                for (size_t i = pi + 1; i <= close; ++i) {
                    const char ch = i < close ? p[i] : ',';
                    if (ch == '\\' && i + 1 < close) {
                        ++i;
                        continue;
                    }
                    if (ch == '{')
                        ++depth;
                    else if (ch == '}')
                        --depth;
                    else if (ch == ',' && depth == 0) {
                        std::string alt = p.substr(0, pi) + p.substr(start, i - start) + rest;
                        if (match(alt, pi, ti, brace_depth + 1)) return true;
                        start = i + 1;
                    }
                }
                return false;
            }
            if (ti == text.size()) return false;
            const unsigned char tc = static_cast<unsigned char>(text[ti]);
            if (c == '?') {
                if (tc == '/') return false;
            } else if (c == '[') {
                bool ok = false;
                const size_t next = bracket(p, pi, tc, ok);
                if (next == std::string_view::npos) {
                    if (tc != '[') return false;  // unclosed: literal '['
                } else {
                    if (!ok) return false;
                    pi = next;
                    ++ti;
                    continue;
                }
            } else if (c == '\\') {
                if (pi + 1 >= p.size()) return false;
                char e = p[pi + 1];
                switch (e) {
                    case 'n':
                        e = '\n';
                        break;
                    case 'r':
                        e = '\r';
                        break;
                    case 't':
                        e = '\t';
                        break;
                    case 'b':
                        e = '\b';
                        break;
                    default:
                        break;
                }
                if (static_cast<unsigned char>(e) != tc) return false;
                pi += 2;
                ++ti;
                continue;
            } else if (static_cast<unsigned char>(c) != tc) {
                return false;
            }
            ++pi;
            ++ti;
        }
    }
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    bool invert = false;
    while (!pattern.empty() && pattern[0] == '!') {
        invert = !invert;
        pattern.remove_prefix(1);
    }
    Matcher m{text};
    const bool r = m.match(std::string(pattern), 0, 0, 0);
    return r != invert;
}

}  // namespace vemrix

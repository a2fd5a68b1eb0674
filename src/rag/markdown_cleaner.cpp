/*
 * Turns raw markdown into plainer text through a chain of passes, each of which scans its whole
 * input and returns a new string. clean_markdown fixes the order: front matter, noise lines, wiki
 * links, images, links, HTML and finally blank lines. The passes share no state; the HTML pass
 * keeps its search memo for a single call. Where a closing delimiter is missing, wiki links, links
 * and tags stay in the text as they are, while an unclosed image or address gives up everything to
 * the end.
 */
#include "rag/markdown_cleaner.h"

#include <utf8proc.h>

#include <array>

#include "search/unicode_text.h"

namespace vemrix {

namespace {

// substr clamps the length, so a text shorter than the prefix compares unequal and needs no check
// of its own.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Hosts that serve status badges; lines that show one are dropped.
constexpr std::array<std::string_view, 3> kBadgeHosts{"img.shields.io", "badge.fury.io",
                                                      "badgen.net"};

// Gives the index just past the ')' that balances the '(' at `open`, which must point at that '('.
// In "(a(b))c" the depth goes 1, 2, 1, 0 and the result is 6, the index of 'c'. Without a
// balancing ')' the result is the end of the text, so the callers skip all that is left.
size_t skip_parens(std::string_view s, size_t open) {
    int depth = 0;
    for (size_t i = open; i < s.size(); ++i) {
        if (s[i] == '(')
            ++depth;
        else if (s[i] == ')' && --depth == 0)
            return i + 1;
    }
    return s.size();
}

// The text with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD (a copy either way).
std::string replace_invalid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t i = 0;
    // Most texts are valid: find the first bad byte before copying.
    auto bad_at = [&](size_t k) {
        utf8proc_int32_t cp = 0;
        // The lambda returns the length of the valid sequence at k, and 0 when there is none,
        // since utf8proc_iterate reports a bad sequence with a negative number.
        const auto n = utf8proc_iterate(p + k, static_cast<utf8proc_ssize_t>(text.size() - k), &cp);
        return n <= 0 ? size_t{0} : static_cast<size_t>(n);
    };
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t n = bad_at(i);
        // i stays on the first bad byte, which lets the valid part before it be copied in one
        // piece below.
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return std::string(text);
    std::string out;
    // Each replaced byte grows the text by two, so the spare 16 bytes cover eight replacements
    // before the string has to grow.
    out.reserve(text.size() + 16);
    out.append(text.substr(0, i));
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        if (const size_t n = bad_at(i); n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Only one byte is consumed, so a cut-off sequence gives one U+FFFD per byte: E2 82
            // followed by 'A' becomes two of them and then 'A'.
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_char(char c) {
    return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

// Length of the HTML construct starting at s[i] == '<', or 0 when the '<' is text.
// Recognised: comments, declarations and processing instructions, and opening,
// closing or self-closing tags whose name starts with a letter.
// Searches that found nothing from some position find nothing from any later
// one: remembering where they failed keeps a text full of unclosed "<!--"
// linear.
struct MarkupSearches {
    // Both fields are offsets into the whole text, not into the rest after '<'. npos stands for no
    // failed search yet, as no real offset reaches it.
    size_t no_comment_end_from = std::string_view::npos;
    size_t no_gt_from = std::string_view::npos;
};

size_t markup_length(std::string_view s, size_t i, MarkupSearches& memo) {
    std::string_view rest = s.substr(i);
    if (starts_with(rest, "<!--")) {
        // The search for "-->" would begin at i + 4 in the whole text, so this is the position to
        // compare and to remember. Beginning after the opening dashes also means that "<!-->" does
        // not close itself.
        if (i + 4 >= memo.no_comment_end_from) return 0;
        size_t e = rest.find("-->", 4);
        if (e == std::string_view::npos) memo.no_comment_end_from = i + 4;
        return e == std::string_view::npos ? 0 : e + 3;
    }
    size_t j = 1;
    if (j < rest.size() && (rest[j] == '!' || rest[j] == '?')) {
        // A letter must follow, so "<!DOCTYPE html>" is removed while "<![CDATA[" stays as text.
        if (j + 1 >= rest.size() || !is_ascii_alpha(rest[j + 1])) return 0;
        if (i + j >= memo.no_gt_from) return 0;
        size_t e = rest.find('>', j);
        if (e == std::string_view::npos) memo.no_gt_from = i + j;
        return e == std::string_view::npos ? 0 : e + 1;
    }
    if (j < rest.size() && rest[j] == '/') ++j;
    if (j >= rest.size() || !is_ascii_alpha(rest[j])) return 0;
    while (j < rest.size() && is_tag_char(rest[j])) ++j;
    if (j >= rest.size()) return 0;
    // After the name: '>' or '/>' directly, or attributes after whitespace.
    if (rest[j] == '>') return j + 1;
    if (rest[j] == '/' && j + 1 < rest.size() && rest[j + 1] == '>') return j + 2;
    if (rest[j] != ' ' && rest[j] != '\t' && rest[j] != '\n' && rest[j] != '\r') return 0;
    // Attributes: up to the next '>' outside quotes, with no '<' before it and no blank line.
    char quote = 0;
    // A '>' inside quotes does not end the tag: in <a title="x>y"> the second one does. The '<'
    // and blank line tests are skipped inside quotes as well, so a quote that never closes runs to
    // the end and gives 0.
    for (size_t k = j; k < rest.size(); ++k) {
        const char c = rest[k];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '>')
            return k + 1;
        else if (c == '<')
            return 0;
        else if (c == '\n' && k + 1 < rest.size() && rest[k + 1] == '\n')
            return 0;
    }
    return 0;
}

// An autolink "<scheme:...>" with no spaces: its length, or 0.
size_t autolink_length(std::string_view s, size_t i) {
    std::string_view rest = s.substr(i + 1);
    size_t j = 0;
    while (j < rest.size() && (is_ascii_alpha(rest[j]) ||
                               (j > 0 && (rest[j] == '+' || rest[j] == '.' || rest[j] == '-' ||
                                          (rest[j] >= '0' && rest[j] <= '9')))))
        ++j;
    // The scheme needs at least two characters and a ':' straight after it.
    if (j < 2 || j >= rest.size() || rest[j] != ':') return 0;
    for (size_t k = j + 1; k < rest.size(); ++k) {
        const char c = rest[k];
        // k counts from the character after '<', so the length with both brackets is k + 2: for
        // "<ab:c>" k is 4 and the result is 6.
        if (c == '>') return k + 2;
        if (c == ' ' || c == '<' || c == '\n' || c == '\t' || c == '\r') return 0;
    }
    return 0;
}

}  // namespace

// Leading whitespace is skipped only to look for the opening "---"; a text without a complete
// block comes back whole, whitespace included. "---\na: 1\n---\n\nB" gives "B", since the line
// feeds after the closing dashes go too.
std::string strip_front_matter(std::string_view text) {
    size_t p = 0;
    while (p < text.size()) {
        const size_t n = utf8_seq_len(text, p);
        if (!is_unicode_space(utf8_to_u32(text.substr(p, n))[0])) break;
        p += n;
    }
    if (!starts_with(text.substr(p), "---")) return std::string(text);
    const size_t close = text.find("\n---", p + 3);
    if (close == std::string_view::npos) return std::string(text);
    size_t e = close + 4;
    while (e < text.size() && text[e] == '\n') ++e;
    return std::string(text.substr(e));
}

// Lines are judged by their trimmed form but written untrimmed, so indentation survives. Blank
// lines are kept, and every kept line ends in '\n', even a last one that had none.
std::string filter_noise_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t b = 0;
    while (b < text.size()) {
        size_t nl = text.find('\n', b);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(b);
            b = text.size();
        } else {
            line = text.substr(b, nl - b);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            b = nl + 1;
        }
        const std::string_view t = trim_unicode(line);
        bool drop = false;
        // A host anywhere in the line drops the whole line, along with other text on it.
        for (auto host : kBadgeHosts) drop = drop || t.find(host) != std::string_view::npos;
        if (!drop && (starts_with(t, "http://") || starts_with(t, "https://")) &&
            t.find(' ') == std::string_view::npos)
            drop = true;
        // "##" and "## " are dropped, while "# Title" has text after the marks and stays.
        if (!drop && starts_with(t, "#")) {
            size_t h = t.find_first_not_of('#');
            drop = h == std::string_view::npos || trim_unicode(t.substr(h)).empty();
        }
        if (!drop) drop = t == "---" || t == "***" || t == "___";
        if (!drop) {
            out.append(line);
            out.push_back('\n');
        }
    }
    return out;
}

// The three replacements below look only at ASCII delimiters, which never
// occur inside a multi-byte UTF-8 sequence, so they work on the UTF-8 bytes
// directly; invalid bytes are first replaced by U+FFFD, as decoding the text
// into code points would.

std::string replace_wiki_links(std::string_view text) {
    // `fixed` owns the bytes that `s` and the views cut from it point into, so it has to live
    // until the function returns.
    const std::string fixed = replace_invalid_utf8(text);
    const std::string_view s = fixed;
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == '[') {
            const size_t close = s.find("]]", i + 2);
            // With no "]]" from here on, no later link can close either, so the rest is copied and
            // the scan ends.
            if (close == std::string_view::npos) {
                out.append(s.substr(i));
                break;
            }
            std::string_view content = s.substr(i + 2, close - i - 2);
            // A label wins over the path: "[[dir/page|Label]]" gives "Label" and "[[dir/page]]"
            // gives "page".
            if (size_t bar = content.rfind('|'); bar != std::string_view::npos)
                content = content.substr(bar + 1);
            else if (size_t sl = content.rfind('/'); sl != std::string_view::npos)
                content = content.substr(sl + 1);
            out.append(content);
            i = close + 2;
            continue;
        }
        out.push_back(s[i++]);
    }
    return out;
}

// Leaves the trimmed alt text in place of an image: "![ cat ](u(1).png)" gives "cat". The alt text
// ends at the first ']', and an image without one takes the rest of the text as its alt text.
std::string replace_images(std::string_view text) {
    const std::string fixed = replace_invalid_utf8(text);
    const std::string_view s = fixed;
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '!' && i + 1 < s.size() && s[i + 1] == '[') {
            const size_t close = s.find(']', i + 2);
            const size_t alt_end = close == std::string_view::npos ? s.size() : close;
            out.append(trim_unicode(s.substr(i + 2, alt_end - i - 2)));
            if (close == std::string_view::npos) break;
            i = close + 1;
            // A target is skipped only when '(' follows at once, so "![a][b]" becomes "a[b]".
            if (i < s.size() && s[i] == '(') i = skip_parens(s, i);
            continue;
        }
        out.push_back(s[i++]);
    }
    return out;
}

// Brackets are balanced, so "[a [b] c](u)" gives "a [b] c". The label is copied without being
// scanned again.
std::string replace_links(std::string_view text) {
    const std::string fixed = replace_invalid_utf8(text);
    const std::string_view s = fixed;
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '[' && !(i > 0 && s[i - 1] == '!')) {
            int depth = 0;
            size_t close = std::string_view::npos;
            for (size_t j = i; j < s.size(); ++j) {
                if (s[j] == '[')
                    ++depth;
                else if (s[j] == ']' && --depth == 0) {
                    close = j;
                    break;
                }
            }
            if (close == std::string_view::npos) {
                out.append(s.substr(i));
                break;
            }
            if (close + 1 < s.size() && s[close + 1] == '(') {
                out.append(s.substr(i + 1, close - i - 1));
                i = skip_parens(s, close + 1);
            } else {
                // A bracket pair with no target, such as "[x]" in a task list, keeps its brackets.
                out.append(s.substr(i, close - i + 1));
                i = close + 1;
            }
            continue;
        }
        out.push_back(s[i++]);
    }
    return out;
}

std::string strip_html_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The memo holds offsets into this text, so it must not outlive the call.
    MarkupSearches memo;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            // Markup is tried before autolinks, and a '<' that is neither is copied as text. Only
            // the tags go, so "<b>hi</b>" gives "hi".
            if (size_t n = markup_length(text, i, memo); n > 0) {
                i += n;
                continue;
            }
            if (size_t n = autolink_length(text, i); n > 0) {
                out.append(text.substr(i + 1, n - 2));  // keep the address, drop the brackets
                i += n;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

std::string collapse_blank_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t run = 0;
    for (char c : text) {
        if (c == '\n') {
            // Two line feeds in a row leave one blank line; further ones are dropped. A line that
            // holds spaces resets the count.
            if (++run > 2) continue;
        } else {
            run = 0;
        }
        out.push_back(c);
    }
    return out;
}

// Front matter has to go first, because filter_noise_lines drops the "---" lines that delimit it.
// Blank lines are collapsed after the HTML pass, since removed tags and comments can leave empty
// lines behind.
std::string clean_markdown(std::string_view text) {
    std::string s = strip_front_matter(text);
    s = filter_noise_lines(s);
    s = replace_wiki_links(s);
    s = replace_images(s);
    s = replace_links(s);
    s = strip_html_markup(s);
    s = collapse_blank_lines(s);
    return std::string(trim_unicode(s));
}

}  // namespace vemrix

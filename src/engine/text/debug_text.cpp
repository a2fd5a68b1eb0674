/*
 * Escapes text for messages. The public functions differ in whether they add quotes and in the
 * part of a path they show, and they share append_escaped, which works byte by byte.
 */
#include "engine/text/debug_text.h"

#include <fmt/format.h>

namespace vemrix {

namespace {

void append_escaped(std::string& out, std::string_view text, bool quotes_too) {
    for (char ch : text) {
        // As a signed char, bytes from 0x80 up would be negative and pass the `< 0x20` test below.
        // Unsigned, they reach the default case and UTF-8 text is copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (quotes_too && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(ch);
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string debug_quoted_path(const std::filesystem::path& path) {
    return debug_quoted(std::string_view(path.native()));
}

std::string debug_quoted_file_name(const std::filesystem::path& path) {
    return debug_quoted(std::string_view(path.filename().native()));
}

}  // namespace vemrix

/*
 * Puts text in double quotes with escapes for quotes, backslashes and control characters; the two
 * path functions feed it a path's native bytes, whole or last component only.
 */
#include "engine/weights/debug_text.h"

#include <fmt/format.h>

namespace vemrix {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string debug_quoted_path(const std::filesystem::path& path) { return debug_quoted(std::string_view(path.native())); }

std::string debug_quoted_file_name(const std::filesystem::path& path) {
    return debug_quoted(std::string_view(path.filename().native()));
}

}  // namespace vemrix

// Quoted, escaped renderings of paths and names for error messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vemrix {

// `text` in double quotes with quotes, backslashes and control characters
// escaped ("\n", "\t", "\r", "\0", other controls as "\u{1b}").
std::string debug_quoted(std::string_view text);

// `text` with only its control characters escaped as above (no quotes added),
// for names shown inside quotes of a message.
std::string escape_controls(std::string_view text);

// The path as text in the quoted form above.
std::string debug_quoted_path(const std::filesystem::path& path);

// The last component of a path, quoted ("" when the path has none).
std::string debug_quoted_file_name(const std::filesystem::path& path);

}  // namespace vemrix

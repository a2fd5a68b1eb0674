// Which files an indexing run reads: named files pass the extension test,
// named directories are walked with the hidden-name, exclusion, size and
// extension tests; plus the byte count of a directory tree.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors/indexer_error.h"
#include "rag/document_loader.h"

namespace vemrix {

// The extensions accepted when an indexer is given none (lower case, no dot).
inline constexpr std::array<std::string_view, 45> kDefaultExtensions = {
    "txt", "md",   "markdown", "rst",   "org", "json", "yaml", "yml", "toml",
    "xml", "csv",  "html",     "htm",   "css", "rs",   "py",   "js",  "ts",
    "go",  "java", "c",        "cpp",   "h",   "hpp",  "cs",   "rb",  "sh",
    "bash", "zsh", "fish",     "ps1",   "sql", "r",    "scala", "kt", "swift",
    "m",   "mm",   "lua",      "pl",    "php", "ex",   "exs",  "clj", "hs"};

// The path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Lower-cased extension of the final component is in `extensions` (or, when
// that list is empty, in kDefaultExtensions). Names without an extension,
// or with one that is not UTF-8, fail.
bool matches_extension(const std::vector<std::string>& extensions,
                       const std::filesystem::path& path);

// The files to read for `paths`, in the order given and found. A path whose
// metadata cannot be read fails with PathNotFound (its text as given).
// Within walked trees, symbolic links are never descended into and a link to
// a file is kept only when its target lies inside the walked tree. Nothing
// inside `own_index` (the index being written) is ever returned.
IndexerResult<std::vector<std::filesystem::path>> collect_files(
    const LoaderConfig& config, const std::vector<std::string>& paths,
    const std::optional<std::filesystem::path>& own_index = std::nullopt);

// Bytes held by the regular files below `path` (links not followed; the
// path itself may be a link). Unreadable entries count 0; never fails.
uint64_t directory_size(const std::filesystem::path& path);

}  // namespace vemrix

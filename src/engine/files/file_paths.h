// Small questions about paths on disk that never fail: whether a path leads
// anywhere, where it leads, and whether one path lies inside another.
#pragma once

#include <filesystem>
#include <optional>

namespace vemrix {

// `path` names something that exists once links are followed (a dangling link
// does not); any error reading its status counts as absent.
bool exists_following_links(const std::filesystem::path& path);

// The canonical form of `path` (links followed), or none when it cannot be
// resolved.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path);

// `path` equals `root` or lies below it, element by element (pass both
// canonical; a trailing separator on `root` is ignored).
bool path_lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vemrix

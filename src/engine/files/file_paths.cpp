/*
 * Answers path questions through the error_code overloads, turning filesystem errors into false or
 * nullopt. The containment test compares path elements without reading the disk.
 */
#include "engine/files/file_paths.h"

#include <system_error>

namespace vemrix {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return c;
}

bool path_lies_within(const fs::path& path, const fs::path& root) {
    auto pi = path.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        // Comparing whole elements keeps /a/bc outside /a/b, which a plain character prefix would
        // not.
        if (pi == path.end() || *pi != *ri) return false;
    }
    return true;
}

}  // namespace vemrix

/*
 * Gathers the files an indexing run should read and adds up the size of a directory tree. Named
 * files and walked directories share the extension test and the guard against the index's own
 * directory, while the hidden-name, exclusion and size tests apply to walked files only. A named
 * path that cannot be found fails the whole collection, but trouble inside a walk just leaves
 * entries out.
 */
#include "api/indexer/file_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "engine/hub/registry.h"
#include "engine/files/file_identity.h"
#include "engine/files/file_paths.h"
#include "engine/text/utf8.h"
#include "rag/glob.h"
#include "search/unicode_text.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

bool is_hidden_name(const fs::path& p) {
    const std::string name = p.filename().native();
    return !name.empty() && name[0] == '.' && is_valid_utf8(name);
}

// Knows the index directory in two ways: by file identity, which recognises it under another name,
// and by canonical path, which recognises what lies inside it. Either part may be empty, for
// instance when no index was given, and its test then answers false.
struct OwnIndex {
    std::optional<FileIdentity> id;
    std::optional<fs::path> canonical;
    bool holds(const fs::path& canonical_file) const {
        return canonical && path_lies_within(canonical_file, *canonical);
    }
    // `p` is the index directory itself (under whatever name).
    bool is(const fs::path& p) const {
        if (!id) return false;
        const std::optional<FileIdentity> other = file_identity_of(p);
        return other && other->same_file(*id);
    }
};

// Appends to `out` and reports no errors: a root that cannot be opened adds nothing, and a walk
// that breaks off keeps what it had found.
void walk_directory(const LoaderConfig& config, const std::string& root_text,
                    const OwnIndex& own, std::vector<fs::path>& out) {
    const fs::path root(root_text);
    const std::optional<fs::path> canonical_root = canonical_or_none(root);
    if (own.is(root)) return;
    // Covers a root below the index directory, which the identity test above does not catch.
    if (canonical_root && own.holds(*canonical_root)) return;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const fs::path& p = entry.path();
        std::error_code e1;
        // Asked first because is_directory follows links: without it a link to a directory would
        // be taken for a real one.
        const bool is_link = entry.is_symlink(e1);
        if (!is_link && entry.is_directory(e1)) {
            // Acts on the current entry only, so it must come before the increment. Without
            // `recursive` the root's own files are still visited.
            if (!config.recursive || own.is(p)) it.disable_recursion_pending();
            continue;
        }
        // Follows links, so a broken link or one to a directory ends here.
        if (!fs::is_regular_file(p, e1)) continue;
        if (!config.include_hidden && is_hidden_name(p)) continue;
        if (is_link) {
            // A link must stay inside the walked tree and must not lead into
            // the index being written.
            const std::optional<fs::path> target = canonical_or_none(p);
            if (!target) continue;
            // Without a canonical root nothing can be proved to lie inside it, so links are then
            // dropped.
            if ((!canonical_root || !path_lies_within(*target, *canonical_root))) continue;
            if (own.holds(*target)) continue;
        }
        const std::string text = path_text(p);
        // Patterns see the path with the root as the caller wrote it: root "docs" gives
        // "docs/a.md", not "a.md".
        const bool excluded =
            std::any_of(config.exclude_patterns.begin(), config.exclude_patterns.end(),
                        [&](const std::string& pat) { return glob_match(pat, text); });
        if (excluded) continue;
        if (config.max_file_size) {
            std::error_code e2;
            const uintmax_t size = fs::file_size(p, e2);
            // The limit is inclusive: with 1000, a file of 1000 bytes stays and one of 1001 goes.
            // A file whose size cannot be read stays too.
            if (!e2 && size > *config.max_file_size) continue;
        }
        if (!matches_extension(config.extensions, p)) continue;
        out.push_back(p);
    }
}

}  // namespace

std::string path_text(const fs::path& path) {
    const std::string& raw = path.native();
    if (is_valid_utf8(raw)) return raw;
    return u32_to_utf8(utf8_to_u32(raw));
}

bool matches_extension(const std::vector<std::string>& extensions, const fs::path& path) {
    const std::string name = path.filename().native();
    // Needs its own test: its last dot is at position 1, so the check for a leading dot below
    // would not stop it.
    if (name == "..") return false;
    const size_t dot = name.rfind('.');
    // Position 0 means a name like ".bashrc", which counts as having no extension. "a.tar.GZ"
    // gives "GZ", compared as "gz".
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(ext)) return false;
    const std::string lower = unicode_lowercase(ext);
    if (extensions.empty())
        return std::find(kDefaultExtensions.begin(), kDefaultExtensions.end(), lower) !=
               kDefaultExtensions.end();
    // Only the file's side is lower-cased, so a list entry written "MD" or ".md" matches nothing.
    return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

IndexerResult<std::vector<fs::path>> collect_files(const LoaderConfig& config,
                                                    const std::vector<std::string>& paths,
                                                    const std::optional<fs::path>& own_index) {
    OwnIndex own;
    if (own_index) {
        own.id = file_identity_of(*own_index);
        own.canonical = canonical_or_none(*own_index);
    }
    std::vector<fs::path> files;
    for (const std::string& text : paths) {
        std::error_code ec;
        const fs::file_status st = fs::status(text, ec);
        if (ec || !fs::exists(st)) return IndexerError::PathNotFound(text);
        // Paths that are neither files nor directories are passed over without an error. Repeated
        // paths are not merged, so a file named twice is returned twice.
        if (fs::is_regular_file(st)) {
            if (!matches_extension(config.extensions, text)) continue;
            if (own.canonical) {
                const std::optional<fs::path> c = canonical_or_none(text);
                // A file whose canonical path cannot be found is kept.
                if (c && own.holds(*c)) continue;
            }
            files.emplace_back(text);
        } else if (fs::is_directory(st)) {
            walk_directory(config, text, own, files);
        }
    }
    return files;
}

uint64_t directory_size(const fs::path& path) {
    std::error_code ec;
    // Follows a link, so the path itself may be one; entries below are examined without following.
    const fs::file_status st = fs::status(path, ec);
    if (ec) return 0;
    if (fs::is_regular_file(st)) {
        const uintmax_t n = fs::file_size(path, ec);
        return ec ? 0 : n;
    }
    if (!fs::is_directory(st)) return 0;
    uint64_t total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e1;
        const fs::file_status own = it->symlink_status(e1);
        if (e1 || !fs::is_regular_file(own)) continue;
        struct stat lst {};
        // Adds the length of each name found, so a file with two hard links in the tree counts
        // twice. An entry that vanished since the check above adds nothing.
        if (::lstat(it->path().c_str(), &lst) == 0) total += static_cast<uint64_t>(lst.st_size);
    }
    return total;
}

}  // namespace vemrix

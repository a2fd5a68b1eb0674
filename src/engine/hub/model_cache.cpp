/*
 * Decides where models are stored on disk and how each model's folder is named. The cache root
 * comes from the environment or the user's home; a model's folder is that root joined with a name
 * derived from its repository, and is_downloaded checks the files inside it.
 */
#include "engine/hub/model_cache.h"

#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/hub/hub_settings.h"
#include "engine/hub/model_fetch.h"
#include "engine/hub/registry.h"

namespace vemrix {
namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // Reached when HOME is unset or empty. The returned strings point into buf, so the directory
    // is copied into a path before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> user_cache_dir() {
#if defined(__APPLE__)
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library" / "Caches";
#else
    // A relative XDG_CACHE_HOME is ignored, so the cache never depends on the working directory
    // through it.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') return xdg;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".cache";
#endif
}

}  // namespace

Result<std::filesystem::path> default_cache_dir() {
    if (const char* env = std::getenv("VEMRIX_CACHE_DIR"); env != nullptr && is_valid_utf8(env)) {
        return std::filesystem::path(env);
    }
    auto dir = user_cache_dir();
    if (!dir) return Error("No cache directory found on system");
    return *dir / "vemrix";
}

Result<std::filesystem::path> common_default_cache_dir() { return default_cache_dir(); }

Result<std::filesystem::path> cache_dir_or_default(
    const std::optional<std::filesystem::path>& dir) {
    if (dir) return *dir;
    return default_cache_dir();
}

std::string ModelType::repo_id() const {
    // Folder names must not depend on which hub a process talks to, so the id
    // is taken from the address on the default hub base.
    const std::string url = info_on(kDefaultHubBaseUrl).weights_url;
    // Splitting at each "/" gives the scheme, an empty piece and the host as pieces 0 to 2, so
    // owner and repository are pieces 3 and 4: "sentence-transformers" and "all-MiniLM-L6-v2" for
    // minilm-l6-v2, whose folder becomes "sentence-transformers_all-MiniLM-L6-v2".
    std::vector<std::string_view> pieces;
    std::string_view rest = url;
    for (;;) {
        auto pos = rest.find('/');
        pieces.push_back(rest.substr(0, pos));
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
    }
    if (pieces.size() <= 4) return "unknown/unknown";
    return std::string(pieces[3]) + "/" + std::string(pieces[4]);
}

std::filesystem::path ModelType::cache_folder_name(const std::filesystem::path& cache_root) const {
    std::string name = repo_id();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return cache_root / name;
}

bool ModelType::is_downloaded(const std::filesystem::path& cache_root) const {
    // With prefer_gguf false, a folder holding only model.gguf as weights does not count as
    // downloaded.
    return model_files_present(cache_folder_name(cache_root), info(), false);
}

}  // namespace vemrix
